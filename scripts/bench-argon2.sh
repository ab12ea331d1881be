#!/bin/sh
# Argon2id timings: murl's engine against libargon2, the argon2 tool and Go's
# golang.org/x/crypto/argon2, as ratios taken in one run.
#
#   scripts/bench-argon2.sh [bench-build-dir] [rounds]
#
# Builds argon2_bench as a Release build in a directory of its own (default
# build-bench-argon2), never in the everyday build directory: configuring
# that one as Release would silently change the user's build type. The Go
# program is built in bench/go offline against Debian's
# golang-golang-x-crypto-dev sources.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-bench-argon2"}
rounds=${2:-5}

# A marker file tells this script's directory from anyone else's.
if [ -f "$build/CMakeCache.txt" ] && [ ! -f "$build/.bench-argon2" ]; then
  echo "bench-argon2: $build is another build directory; name a fresh one" >&2
  exit 2
fi
mkdir -p "$build"
: >"$build/.bench-argon2"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURL_TESTS=OFF >/dev/null
cmake --build "$build" --target argon2_bench -j2 >/dev/null

# GOPATH mode with modules off resolves golang.org/x/crypto (and x/sys) from
# /usr/share/gocode, so nothing is fetched.
gobin="$build/bench/argon2-go"
(cd "$src/bench/go" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE="$build/go-cache" \
    go build -o "$gobin" main.go)

"$build/bench/argon2_bench" --rounds "$rounds" --go "$gobin" --cli "$(command -v argon2)"
