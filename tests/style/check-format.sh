#!/bin/sh
# Every C++ source of the project is as clang-format (with the project's
# .clang-format) leaves it. Exits 77 (skipped) when clang-format is missing.
#   check-format.sh SOURCE_DIR
command -v clang-format >/dev/null 2>&1 || { echo "clang-format not installed"; exit 77; }
cd "$1" || exit 1
files=$(find src server tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files || {
  echo "run: clang-format -i <file> on the files above"
  exit 1
}
