#!/bin/sh
# Runs mlkem_ct under valgrind's memcheck twice:
#   1. as is: any report (a branch or an address depending on a secret)
#      fails the test;
#   2. with --control, which branches on a secret on purpose: memcheck must
#      report it, or the check is blind (secrets not marked, or the
#      client requests compiled out) and the test fails.
#   run-under-valgrind.sh VALGRIND MLKEM_CT
set -u
valgrind=$1
program=$2
log=$(mktemp /tmp/mlkem_ct.XXXXXX)
trap 'rm -f "$log"' EXIT
options="--tool=memcheck --error-exitcode=99 --track-origins=yes --leak-check=no"

# shellcheck disable=SC2086
"$valgrind" $options "$program" >"$log" 2>&1
rc=$?
cat "$log"
if [ $rc -ne 0 ]; then
  echo "FAIL: memcheck found secret-dependent behaviour (or the program failed), exit $rc"
  exit 1
fi
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
echo "memcheck on the secret inputs: ${errors:-?} errors"

# shellcheck disable=SC2086
"$valgrind" $options "$program" --control >"$log" 2>&1
rc=$?
if [ $rc -ne 99 ] || ! grep -q "Conditional jump or move depends on uninitialised value" "$log"; then
  cat "$log"
  echo "FAIL: the control branch on a secret was not reported (exit $rc): the check is blind"
  exit 1
fi
echo "control: memcheck reported the deliberate branch on a secret"
