#!/bin/sh
# Formats each manual page given as an argument with every groff warning
# enabled and fails if anything at all is written to standard error.
set -u
status=0
for page in "$@"; do
  if [ ! -r "$page" ]; then
    echo "missing manual page: $page" >&2
    status=1
    continue
  fi
  # As man(1) renders it for a user (preconv, tbl, the terminal device) ...
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  # ... and through groff directly, as distribution lint tools check it.
  out="$out${out:+
}$(groff -k -t -man -ww -z "$page" 2>&1)"
  if [ -n "$out" ]; then
    echo "$page:" >&2
    echo "$out" >&2
    status=1
  fi
done
exit $status
