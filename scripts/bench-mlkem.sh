#!/usr/bin/env bash
# Times ML-KEM-768 key generation, encapsulation and decapsulation, alone
# and together (bench/mlkem_bench.cpp).
#   scripts/bench-mlkem.sh [benchmark options, e.g. --benchmark_repetitions=5]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target mlkem_bench -j2
"$BUILD/bench/mlkem_bench" "$@"
