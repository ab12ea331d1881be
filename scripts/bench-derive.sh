#!/usr/bin/env bash
# Times the master-mnemonic and per-run derivations against the argon2
# command-line tool on the same parameters, with peak memory.
#   scripts/bench-derive.sh [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target derive_bench -j2
"$BUILD/bench/derive_bench" "$@"
