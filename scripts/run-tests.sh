#!/usr/bin/env bash
# Runs a build's whole test suite in two passes and prints where the time went:
#   1. every test not labelled e2e, once, on JOBS jobs;
#   2. the end-to-end tests (label e2e, set by rule in tests/CMakeLists.txt):
#      they mostly wait on real processes, so they run on E2E_JOBS jobs (more
#      than the cores), and a failing one runs once more before it counts.
# Then it lists the slowest tests and every test that needed its retry.
#
#   scripts/run-tests.sh BUILD-DIR [ctest-argument...]
#
# Environment:
#   JOBS        jobs of the first pass (default 2)
#   E2E_JOBS    jobs of the end-to-end pass (default 6)
#   CTEST_ARGS  extra ctest arguments for both passes (e.g. "-R Resume")
#   SLOWEST     how many of the slowest tests to list (default 15)
#   TEST_REPORT a file the summary is appended to as well (used by .ci/run)
#   MURL_REQUIRE_ROOT_TESTS
#               1: the root-only tests must run (.ci/run sets it: CI runs as
#               root). Such a test fails rather than skips without root (see
#               tests/support/root_only.h), and a run in which one skipped all
#               the same fails here.
# Every skipped test is listed with its reason in the summary.
# Exits non-zero when a test of either pass fails.
set -euo pipefail

dir=${1:?usage: scripts/run-tests.sh BUILD-DIR [ctest-argument...]}
shift
name=$(basename "$dir")
jobs=${JOBS:-2}
e2e_jobs=${E2E_JOBS:-6}
slowest=${SLOWEST:-15}
logs=$dir/Testing/run-tests
mkdir -p "$logs"

rc=0
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE e2e "$@" ${CTEST_ARGS:-} |
  tee "$logs/once.log" || rc=1
# Each pass's full log (every test's output) is kept: ctest replaces it.
full=$dir/Testing/Temporary/LastTest.log
cp "$full" "$logs/once-output.log" 2>/dev/null || : >"$logs/once-output.log"
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j"$e2e_jobs" -L e2e --repeat until-pass:2 \
  "$@" ${CTEST_ARGS:-} | tee "$logs/e2e.log" || rc=1
cp "$full" "$logs/e2e-output.log" 2>/dev/null || : >"$logs/e2e-output.log"
# A test that needed its retry shows its name in more than one "Testing:"
# record of the log of that pass.
retried=$(sed -n 's/^[0-9]*\/[0-9]* Testing: \([^ ]*\).*/\1/p' "$logs/e2e-output.log" |
  sort | uniq -d)

# Skipped tests and why: a test's record in the full log starts with its
# "Testing:" line and ends with ctest's verdict, which for a GoogleTest skip
# is "Skip regular expression found in output"; GoogleTest prints the reason
# on the line after "Skipped".
skipped=$(cat "$logs/once-output.log" "$logs/e2e-output.log" |
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; next }
       /: Skipped$/ { getline reason; next }
       /^(Skip regular expression found in output|Test Skipped)/ {
         print name "  (" (reason == "" ? "no reason given" : reason) ")"
       }' |
  sort -u)
root_only_skipped=$(grep -F 'root-only test skipped: ' <<<"$skipped" || :)
if [[ ${MURL_REQUIRE_ROOT_TESTS:-} == 1 && -n $root_only_skipped ]]; then
  rc=1
fi

# The result lines: "  3/120 Test  #7: Suite.Name ....   Passed   1.23 sec",
# the name possibly followed by "  # GetParam() = 256": time, name, result.
results=$(cat "$logs/once.log" "$logs/e2e.log" |
  awk '/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: .* sec$/ {
         for (i = 1; i <= NF; ++i) if ($i ~ /^#[0-9]+:$/) break
         status = $(NF - 2); sub(/^.*\*\*\*/, "", status); sub(/^\.+/, "", status)
         print $(NF - 1), $(i + 1), status
       }')
{
  echo
  echo "Tests of $name: the $slowest slowest"
  # awk, not head, takes the first lines: it reads to the end, so sort never
  # dies of a closed pipe (which pipefail would count as a failure).
  sort -rn <<<"$results" |
    awk -v n="$slowest" 'NR <= n {printf "  %8.2f s  %s", $1, $2; if ($3 != "Passed") printf "  (%s)", $3; print ""}'
  if [[ -n $skipped ]]; then
    echo "Tests of $name that skipped:"
    sed 's/^/  /' <<<"$skipped"
  else
    echo "Tests of $name that skipped: none"
  fi
  if [[ ${MURL_REQUIRE_ROOT_TESTS:-} == 1 && -n $root_only_skipped ]]; then
    echo "FAILED: root-only tests skipped although MURL_REQUIRE_ROOT_TESTS=1 (this run must run them as root)"
  fi
  if [[ -n $retried ]]; then
    echo "Tests of $name that needed their retry (flaky: fix them):"
    printf '  %s\n' $retried
  else
    echo "Tests of $name that needed their retry: none"
  fi
} | tee -a "${TEST_REPORT:-/dev/null}"
exit $rc
