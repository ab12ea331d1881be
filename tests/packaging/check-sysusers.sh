#!/bin/sh
# The shipped sysusers.d file: systemd-sysusers, run on it into an empty
# root directory, creates the privilege separation account _murl as a system
# account with its own group, no home and no login shell, and a second run
# changes nothing.
#
#   check-sysusers.sh <murl-server.sysusers>
#
# Exit 77 (skipped) when systemd-sysusers is not installed.
set -u
# Absolute: systemd-sysusers looks for a relative name in its own directories.
conf=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fail=0
report() {
  echo "FAIL: $*" >&2
  fail=1
}

if ! command -v systemd-sysusers >/dev/null 2>&1; then
  echo "SKIP: systemd-sysusers is not installed (package systemd)"
  exit 77
fi

root=$(mktemp -d) || exit 1
trap 'rm -rf "$root"' EXIT
mkdir "$root/etc"
systemd-sysusers --root="$root" "$conf" >/dev/null 2>&1 || report "systemd-sysusers failed on $conf"

entry=$(grep '^_murl:' "$root/etc/passwd" 2>/dev/null)
[ "$(printf '%s\n' "$entry" | sed '/^$/d' | wc -l)" -eq 1 ] ||
  report "expected one _murl entry in passwd, found: $entry"
IFS=: read -r name _ uid gid gecos home shell <<EOT
$entry
EOT
[ "$name" = _murl ] || report "account name: $name"
case "$uid" in
  '' | *[!0-9]*) report "uid is not a number: $uid" ;;
  *) if [ "$uid" -eq 0 ] || [ "$uid" -ge 1000 ]; then report "uid $uid is not a system uid other than 0"; fi ;;
esac
[ "$home" = /nonexistent ] || report "home is $home, expected /nonexistent"
case "$shell" in
  */nologin | /bin/false) ;;
  *) report "login shell is $shell, expected nologin" ;;
esac
[ "$gecos" = "murl-server privilege separation" ] || report "comment is '$gecos'"
group=$(grep "^_murl:x:$gid:" "$root/etc/group" 2>/dev/null)
[ -n "$group" ] || report "no group _murl with gid $gid: $(cat "$root/etc/group" 2>/dev/null)"

# Idempotent: an account that exists is left as it is.
before=$(cat "$root/etc/passwd" "$root/etc/group")
systemd-sysusers --root="$root" "$conf" >/dev/null 2>&1 || report "a second run failed"
[ "$(cat "$root/etc/passwd" "$root/etc/group")" = "$before" ] || report "a second run changed the accounts"

[ "$fail" -eq 0 ] && echo "OK: $conf"
exit "$fail"
