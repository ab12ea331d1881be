#!/usr/bin/env bash
# Installs the dependencies, builds everything in build/ (warnings as errors)
# and runs the whole test suite (scripts/run-tests.sh: end-to-end tests get
# one retry, the others none).
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(date +%s)
scripts/setup-deps.sh
BUILD=${BUILD:-build}
start=$(date +%s)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURL_WERROR=ON
cmake --build "$BUILD" -j2
built=$(date +%s)
rc=0
scripts/run-tests.sh "$BUILD" || rc=$?
printf '%s: dependencies %d s, build %d s, tests %d s\n' "$BUILD" $((start - deps)) \
  $((built - start)) $(($(date +%s) - built)) |
  tee -a "${TEST_REPORT:-/dev/null}"
exit $rc
