#!/bin/sh
# Argon2id timings: murl's engine against libargon2, the argon2 tool and Go's
# golang.org/x/crypto/argon2, as ratios taken in one run.
#
#   scripts/bench-argon2.sh [build-dir] [rounds]
#
# Builds argon2_bench in build-dir (default build) and the Go program in
# bench/go offline against Debian's golang-golang-x-crypto-dev sources.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build"}
rounds=${2:-5}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target argon2_bench -j2 >/dev/null

# GOPATH mode with modules off resolves golang.org/x/crypto (and x/sys) from
# /usr/share/gocode, so nothing is fetched.
gobin="$build/bench/argon2-go"
(cd "$src/bench/go" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE="$build/go-cache" \
    go build -o "$gobin" main.go)

"$build/bench/argon2_bench" --rounds "$rounds" --go "$gobin" --cli "$(command -v argon2)"
