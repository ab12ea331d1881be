#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs each for a
# bounded time on a copy of its seed corpus, then prints the executions each
# target reached.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]   (default 30 s, all targets)
#
# Environment:
#   FUZZ_DIR   build directory (default build-fuzz)
#   JOBS       build parallelism and targets run side by side (default 2)
#   FUZZ_WORK  where the grown corpora and crash files go (default $FUZZ_DIR/fuzz-work)
# A crash leaves its reproducer in FUZZ_WORK/<target>/ and makes the script
# exit non-zero; replay it with  $FUZZ_DIR/fuzz/fuzz_<target> <file>.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${1:-30}
shift || true
DIR=${FUZZ_DIR:-build-fuzz}
WORK=${FUZZ_WORK:-$DIR/fuzz-work}
JOBS=${JOBS:-2}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

start=$(date +%s)
cmake --preset fuzz -B "$DIR" >/dev/null
cmake --build "$DIR" -j"$JOBS" --target "${targets[@]/#/fuzz_}"
echo "fuzz build: $(( $(date +%s) - start )) s" | tee -a "${TEST_REPORT:-/dev/null}"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/tests/ubsan.supp"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp"

# fuzz_one TARGET: one target's bounded run; its exit status goes to
# WORK/TARGET/rc. Each target is one single-threaded process: JOBS of them
# run side by side, every one for the full time.
fuzz_one() {
  local t=$1 work="$WORK/$1" rc=0
  mkdir -p "$work/corpus"
  cp -n fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  "$DIR/fuzz/fuzz_$t" "$work/corpus" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -max_len=16384 -artifact_prefix="$work/" -print_final_stats=1 \
    >"$work/log.txt" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}
running=0
for t in "${targets[@]}"; do
  rm -f "$WORK/$t/rc"
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

results=()
failed=0
for t in "${targets[@]}"; do
  work="$WORK/$t"
  log="$work/log.txt"
  rc=$(cat "$work/rc" 2>/dev/null || echo 255)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [[ $rc -ne 0 ]]; then
    failed=1
    results+=("$(printf '%-16s %10s execs  %-10s FAILED (exit %d, see %s)' "$t" "${execs:-?}" "$cov" "$rc" "$log")")
    tail -40 "$log"
  else
    results+=("$(printf '%-16s %10s execs  %-10s ok' "$t" "${execs:-?}" "$cov")")
  fi
done

echo
echo "Fuzzing, ${SECONDS_PER_TARGET} s per target:"
printf '  %s\n' "${results[@]}"
echo "total: $(( $(date +%s) - start )) s"
exit $failed
