#!/bin/sh
# Warnings are on in every build; they turn into errors only with
# -DMURL_WERROR=ON (the project's scripts and CI), so that a plain build with
# another compiler version still completes.
#
#   check-werror.sh SOURCE_DIR
set -eu
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

flags() {  # the compile command of one source file of murl's own code
  grep -m1 '"command":.*server/listener/listener.cpp' "$dir/compile_commands.json"
}

cmake -S "$src" -B "$dir" -G Ninja -DMURL_TESTS=OFF -DMURL_BENCH=OFF >/dev/null
cmd=$(flags)
case $cmd in *-Wall*-Wextra*) ;; *) echo "FAIL: warnings are not on by default: $cmd"; exit 1 ;; esac
case $cmd in *-Werror*) echo "FAIL: -Werror is on by default: $cmd"; exit 1 ;; esac

cmake -S "$src" -B "$dir" -DMURL_WERROR=ON >/dev/null
cmd=$(flags)
case $cmd in *-Werror*) ;; *) echo "FAIL: MURL_WERROR=ON does not add -Werror: $cmd"; exit 1 ;; esac
echo "ok"
