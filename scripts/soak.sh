#!/usr/bin/env bash
# Soak: COUNT (default 10000) sequential knock and handshake exchanges
# against the reference server on loopback, well-formed and malformed in
# turn, bounded by TIME_LIMIT seconds (default 1800). Reports the time, the
# unexpected outcomes and the server's resident memory growth. Not part of
# the test run. Uses the programs in $BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/server-lib.sh
BUILD=${BUILD:-build}
COUNT=${COUNT:-10000}
TIME_LIMIT=${TIME_LIMIT:-1800}
cmake --build "$BUILD" --target murl-server load_client -j2 >/dev/null

work=$(mktemp -d /tmp/murl-soak-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

printf 'abandon ability able about above absent absorb abstract absurd' >"$work/mnemonic"
chmod 600 "$work/mnemonic"
export MURL_LOGIN_PASSWORD=soak-test-password

start_murl_server "$BUILD/bin/murl-server" "$work/server.log" --server-idx=1000 --users=1 \
  --mnemonic-file="$work/mnemonic" --shell=/bin/sh --handshake-timeout=5
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss)
echo "server RSS before: $before kB"
status=0
timeout "$TIME_LIMIT" "$BUILD/bench/load_client" soak --knock "$knock" --shell "$shell" \
  --mnemonic-file "$work/mnemonic" --server-idx 1000 --user-idx 1 --count "$COUNT" || status=$?
sleep 2
after=$(rss)
echo "server RSS after: $after kB (growth $((after - before)) kB)"
echo "server threads after: $(ls /proc/$server_pid/task | wc -l), open descriptors: $(ls /proc/$server_pid/fd | wc -l)"
kill -0 "$server_pid" || { echo "server died"; status=1; }
exit $status
