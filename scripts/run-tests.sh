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
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j"$e2e_jobs" -L e2e --repeat until-pass:2 \
  "$@" ${CTEST_ARGS:-} | tee "$logs/e2e.log" || rc=1
# A test that needed its retry shows its name in more than one "Testing:"
# record of the log of that pass.
retried=$(sed -n 's/^[0-9]*\/[0-9]* Testing: \([^ ]*\).*/\1/p' "$dir/Testing/Temporary/LastTest.log" |
  sort | uniq -d)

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
  if [[ -n $retried ]]; then
    echo "Tests of $name that needed their retry (flaky: fix them):"
    printf '  %s\n' $retried
  else
    echo "Tests of $name that needed their retry: none"
  fi
} | tee -a "${TEST_REPORT:-/dev/null}"
exit $rc
