#!/bin/sh
# The shipped systemd unit: systemd-analyze verify finds nothing to say about
# it, it is a notify service whose start is gated as the package documents,
# whose stop leaves running sessions alone and whose runtime directory
# outlives it, and it sets no sandboxing option, since the users' shells
# would inherit it.
#
#   check-unit.sh <murl-server.service> <built murl-server>
#
# Exit 77 (skipped) when systemd-analyze is not installed.
set -u
unit=$1 built=$2
fail=0
report() {
  echo "FAIL: $*" >&2
  fail=1
}

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi

# The settings the package's behaviour rests on, each on a line of its own.
for line in \
  'Type=notify' \
  'ExecStartPre=/usr/sbin/murl-server --check-config' \
  'ExecStart=/usr/sbin/murl-server' \
  'ExecReload=/bin/kill -HUP $MAINPID' \
  'LoadCredential=login-password:/etc/murl-server/login-password' \
  'ConditionPathExists=/etc/murl-server/login-password' \
  'Restart=on-failure' \
  'KillMode=process' \
  'RuntimeDirectory=murl-server' \
  'RuntimeDirectoryMode=0755' \
  'RuntimeDirectoryPreserve=yes' \
  'After=network.target' \
  'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || report "the unit lacks the line: $line"
done

# What a login would inherit from the service.
for key in NoNewPrivileges ProtectSystem ProtectHome PrivateTmp PrivateDevices \
  PrivateUsers PrivateNetwork ProtectKernelTunables ProtectKernelModules \
  ProtectControlGroups ProtectHostname ProtectClock ProtectProc ReadOnlyPaths \
  ReadWritePaths InaccessiblePaths TemporaryFileSystem RestrictNamespaces \
  RestrictSUIDSGID RestrictAddressFamilies RestrictRealtime SystemCallFilter \
  MemoryDenyWriteExecute LockPersonality CapabilityBoundingSet \
  AmbientCapabilities DynamicUser User Group RootDirectory; do
  if grep -q "^[[:space:]]*$key=" "$unit"; then
    report "the unit sets $key=, which every session's shell would inherit"
  fi
done

# Verified as installed; where the package is not installed, a copy runs
# the built server instead, the unit otherwise byte for byte the same.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
if [ -x /usr/sbin/murl-server ]; then
  cp "$unit" "$dir/murl-server.service"
else
  sed "s#/usr/sbin/murl-server#$built#g" "$unit" >"$dir/murl-server.service"
fi
# --man=no: the manual pages of Documentation= are not installed in a build.
out=$(systemd-analyze verify --man=no "$dir/murl-server.service" 2>&1)
status=$?
[ "$status" -eq 0 ] || report "systemd-analyze verify exited with $status"
if [ -n "$out" ]; then
  report "systemd-analyze verify has remarks:"
  printf '%s\n' "$out" >&2
fi

[ "$fail" -eq 0 ] && echo "OK: $unit"
exit "$fail"
