#!/usr/bin/env bash
# Installs the dependencies, builds everything in build/ and runs the whole
# test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j2
cd "$BUILD"
ctest --output-on-failure -j2 ${CTEST_ARGS:-}
