#!/usr/bin/env bash
# Builds the whole project under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer and runs the test suite (ctest) in each build.
#
#   scripts/test-sanitizers.sh [asan-ubsan|tsan]...   (default: both)
#
# Environment:
#   JOBS        build and test parallelism (default 2)
#   ASAN_DIR    build directory of the asan-ubsan preset (default build-asan)
#   TSAN_DIR    build directory of the tsan preset (default build-tsan)
#   CTEST_ARGS  extra ctest arguments (e.g. "-R channel")
#   E2E_JOBS    jobs of the end-to-end pass (default 4, see scripts/run-tests.sh)
#
# Tests that run full-size (256 MiB) Argon2id derivations or whole end-to-end
# sessions are excluded under the sanitizers (see SLOW below): they take
# minutes each there and exercise no code the other tests do not reach.
# The tests run through scripts/run-tests.sh: end-to-end tests get one retry,
# the others none; a sanitizer report from any try fails the run.
# Exits non-zero when any build or any test fails; prints the time of each phase.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
# Fewer end-to-end tests side by side than in the plain build: each one
# works several times harder under a sanitizer.
export E2E_JOBS=${E2E_JOBS:-4}
presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(asan-ubsan tsan)

# Tests left out under the sanitizers, as a ctest regular expression.
SLOW=${SLOW-}

common_san="print_stacktrace=1:halt_on_error=1"
# No detect_stack_use_after_return: GCC's fake stack frames are only 32-byte
# aligned, so the Argon2 engine's 64-byte aligned local blocks trip UBSan's
# alignment check there although the real stack aligns them correctly.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="$common_san:suppressions=$ROOT/tests/ubsan.supp"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp"
export TSAN_OPTIONS="$common_san:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

phase() {  # phase NAME COMMAND...: runs and times one phase
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  echo "=== $name"
  "$@" || rc=$?
  echo "=== $name: $(( $(date +%s) - start )) s, exit $rc"
  timings+=("$(printf '%-28s %5d s  %s' "$name" $(( $(date +%s) - start )) "$([[ $rc == 0 ]] && echo ok || echo FAILED)")")
  return $rc
}

timings=()
failed=0
for preset in "${presets[@]}"; do
  case $preset in
    asan-ubsan) dir=${ASAN_DIR:-build-asan} ;;
    tsan) dir=${TSAN_DIR:-build-tsan} ;;
    *) echo "unknown preset: $preset" >&2; exit 2 ;;
  esac
  phase "$preset configure" cmake --preset "$preset" -B "$dir" >/dev/null || { failed=1; continue; }
  phase "$preset build" cmake --build "$dir" -j"$JOBS" || { failed=1; continue; }
  excl=()
  [[ -n $SLOW ]] && excl=(-E "$SLOW")
  # Every report, from a test or from a program a test runs, also goes to a
  # file: a report counts even when the test does not look at the program's
  # exit status, or passes when run a second time.
  reports=$ROOT/$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
    TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
    phase "$preset tests" scripts/run-tests.sh "$dir" --timeout 300 "${excl[@]}" || failed=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== $preset: sanitizer reports"
    for f in "$reports"/*; do
      echo "--- $f"
      head -n 80 "$f"
    done
    # The first lines of each report go to the end-of-run summary as well:
    # CI shows only the tail of a long run.
    if [[ -n ${TEST_REPORT:-} ]]; then
      for f in "$reports"/*; do
        echo "Sanitizer report $f (first 40 lines):"
        head -n 40 "$f" | sed 's/^/    /'
      done >>"$TEST_REPORT"
    fi
    timings+=("$(printf '%-28s %7s  %s' "$preset reports" "" "FAILED ($(ls "$reports" | wc -l) files)")")
    failed=1
  fi
done

echo
echo "Phase timings:"
printf '  %s\n' "${timings[@]}" | tee -a "${TEST_REPORT:-/dev/null}"
exit $failed
