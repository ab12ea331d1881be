#!/bin/sh
# The shipped PAM service: every line is a comment, an @include of a file
# the system has, or "type control module [arguments]" with a known type and
# control and a module that is installed; passwords are never changed through
# it, and the auth stack is the system's (the server calls pam_setcred, never
# pam_authenticate).
#
#   check-pam.sh <murl-server.pam>
#
# Exit 77 (skipped) when no PAM modules are installed.
set -u
pam=$1
fail=0
report() {
  echo "FAIL: $*" >&2
  fail=1
}

moddir=
for d in /lib/*/security /usr/lib/*/security /lib/security /usr/lib/security; do
  if [ -f "$d/pam_permit.so" ]; then
    moddir=$d
    break
  fi
done
if [ -z "$moddir" ]; then
  echo "SKIP: no PAM modules installed (package libpam-modules)"
  exit 77
fi

n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  case "$line" in
    '' | '#'*) continue ;;
  esac
  set -- $line
  if [ "$1" = @include ]; then
    [ $# -eq 2 ] || report "line $n: @include takes one file: $line"
    [ -f "/etc/pam.d/$2" ] || report "line $n: /etc/pam.d/$2 does not exist"
    continue
  fi
  [ $# -ge 3 ] || report "line $n: not 'type control module': $line"
  case "$1" in
    account | session | auth | password) ;;
    *) report "line $n: unknown type $1" ;;
  esac
  case "$2" in
    required | requisite | sufficient | optional) ;;
    *) report "line $n: unknown control $2" ;;
  esac
  [ -f "$moddir/$3" ] || report "line $n: module $3 is not in $moddir"
  if [ "$1" = password ]; then
    [ "$3" = pam_deny.so ] || report "line $n: $1 through $3: only pam_deny.so belongs there"
  fi
done <"$pam"

grep -q '^@include common-account$' "$pam" || report "common-account is not included"
grep -q '^@include common-session$' "$pam" || report "common-session is not included"
grep -q '^@include common-auth$' "$pam" || report "common-auth is not included (pam_setcred needs it)"

[ "$fail" -eq 0 ] && echo "OK: $pam"
exit "$fail"
