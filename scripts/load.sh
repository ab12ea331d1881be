#!/usr/bin/env bash
# Load: the reference server on loopback holds SESSIONS concurrent sessions
# (default 200), each echoing ROUNDS commands through its shell, and reports
# the server's resident memory before, while holding, and after. Not part of
# the test run. Uses the programs in $BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/server-lib.sh
BUILD=${BUILD:-build}
SESSIONS=${SESSIONS:-200}
ROUNDS=${ROUNDS:-5}
cmake --build "$BUILD" --target murl-server load_client -j2 >/dev/null

start_throwaway_server load --connkey=offer --max-sessions=$((SESSIONS + 16))
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$server_pid/status"; }
echo "server pid $server_pid knock=$knock shell=$shell"
echo "server RSS before: $(rss)"

ulimit -n 4096 2>/dev/null || true
# Several rounds against the same server: memory held after the first round
# (thread arenas, caches) must not keep growing with later ones.
status=0
for cycle in $(seq "${CYCLES:-2}"); do
  echo "--- round $cycle"
  "$BUILD/bench/load_client" hold --knock "$knock" --shell "$shell" --mnemonic-file "$work/mnemonic" \
    --server-idx 1000 --user-idx 1 --sessions "$SESSIONS" --rounds "$ROUNDS" --hold-seconds 4 \
    >"$work/client.log" 2>&1 &
  client_pid=$!
  for _ in $(seq 3000); do
    grep -q '^holding' "$work/client.log" && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done
echo "server RSS holding: $(rss) ($(ls /proc/$server_pid/task | wc -l) threads)"
wait "$client_pid" || status=$?
cat "$work/client.log"
# Let the server reap the shells and free the sessions.
sleep 2
echo "server RSS after: $(rss) ($(ls /proc/$server_pid/task | wc -l) threads)"
done
kill -0 "$server_pid" || { echo "server died"; status=1; }
grep -ci 'error\|panic' "$work/server.log" | sed 's/^/server log lines with error: /' || true
exit $status
