#!/usr/bin/env bash
# Installs the dependencies, builds murl in build/ and shows what it takes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" --target murl -j2

echo
echo "\$ murl -h"
"$BUILD/bin/murl" -h
