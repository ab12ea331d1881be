#!/bin/sh
# "cmake --install BUILD --prefix P" puts every file under P, the server's
# configuration, PAM service, sysusers.d file and systemd unit included, and
# writes nothing outside it (an install into a prefix once overwrote the
# live /etc/murl-server/murl-server.conf).
#
#   check-install-prefix.sh BUILD-DIR
set -u
build=$1
prefix=$(mktemp -d /tmp/murl-install-prefix.XXXXXX) || exit 1
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "check-install-prefix: FAIL: $*" >&2
  exit 1
}

out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || fail "cmake --install failed: $out"
manifest=$build/install_manifest.txt
[ -s "$manifest" ] || fail "no $manifest"
outside=$(grep -v "^$prefix/" "$manifest")
[ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
# What cmake --install reports is what it wrote.
outside=$(printf '%s\n' "$out" | grep -E '^-- (Installing|Up-to-date): ' | grep -v ": $prefix/")
[ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
for f in etc/murl-server/murl-server.conf etc/pam.d/murl-server lib/sysusers.d/murl-server.conf \
  lib/systemd/system/murl-server.service; do
  [ -f "$prefix/$f" ] || fail "$f is not under the prefix"
done
[ -d "$prefix/etc/murl-server/enrolled" ] || fail "etc/murl-server/enrolled is not under the prefix"
echo "check-install-prefix: OK ($(wc -l <"$manifest") files under $prefix)"
