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

start_throwaway_server soak --connkey=offer --handshake-timeout=5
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
