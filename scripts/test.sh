#!/usr/bin/env bash
# Installs the dependencies, builds everything in build/ (warnings as errors)
# and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURL_WERROR=ON
cmake --build "$BUILD" -j2
cd "$BUILD"
ctest --output-on-failure -j2 ${CTEST_ARGS:-}
