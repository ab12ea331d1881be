#!/usr/bin/env bash
# Time a resumed session takes on loopback: a relay between the client and
# the shell server breaks every link it carries at once and goes on accepting
# (a network that drops and is back straight away). In one session a form,
# ROUNDS breaks are each timed from the drop to "✓ Reconnected" on the
# client's terminal, with the knock (the client pauses 1 s after it) and with
# -no-knock; a round trip through the session follows every break. The aim:
# at most 1.3 s with the knock and 0.3 s without it.
#
#   BUILD=build scripts/bench-resume.sh [rounds]
rounds=${1:-10}
source "$(dirname "$0")/bench-lib.sh"
echocmd='echo MK""READY; exec cat'
start_server "$echocmd"
first_run
# resume_form LIMIT CLIENT-OPTIONS...: one session through a relay to the
# running server, printed with its limit.
resume_form() {
  local limit=$1 target=$shell figures
  shift
  figures=$(shell=@RELAY@ && python3 "$pybench" resume "$rounds" "$target" -- "$build/bin/murl" $(murl_args) "$@")
  printf '%s (aim: max <= %s)\n' "$figures" "$limit"
}
knockt=$(resume_form 1.3)
start_server "$echocmd" --no-knock
noknock=$(resume_form 0.3 -no-knock)
printf '%-15s %s\n' "murl (knock)" "$knockt" "murl -no-knock" "$noknock"
