# Starting the reference server on free loopback ports; sourced by the demo,
# the benchmarks and the load scripts.
#
#   start_murl_server PROGRAM LOG [SERVER OPTIONS...]
#
# Starts PROGRAM (a murl-server) in the background with both listeners on
# 127.0.0.1:0 and the given options, its output in LOG, waits for its
# "ready: knock=ADDR shell=ADDR" line and sets server_pid, knock and shell.
# Fails, showing the log, when the server ends or does not get ready.
start_murl_server() {
  local program=$1 log=$2
  shift 2
  # Run as root, the server serves mapped users only: unless the options map
  # users themselves, every session runs as root, the server's own account.
  local map=()
  if [[ $(id -u) == 0 && " $* " != *" --user="* ]]; then
    map=(--user=1-999:root --permit-root-login=yes)
  fi
  # As root the network processes run as an unprivileged account: the
  # system's "nobody" unless the options name one.
  if [[ $(id -u) == 0 && " $* " != *" --privsep-user="* ]]; then
    map+=(--privsep-user=nobody)
  fi
  # Its sessions end with it: the scripts leave no session behind.
  "$program" --knock-listen=127.0.0.1:0 --shell-listen=127.0.0.1:0 --stop-sessions "$@" "${map[@]}" \
    >"$log" 2>&1 &
  server_pid=$!
  local _ ready
  for _ in $(seq 1 600); do
    grep -q 'ready:' "$log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  ready=$(grep -m1 'ready:' "$log") || {
    echo "reference server did not start" >&2
    cat "$log" >&2
    return 1
  }
  knock=$(sed -E 's/.*knock=([^ ]+).*/\1/' <<<"$ready")
  shell=$(sed -E 's/.*shell=([^ ]+).*/\1/' <<<"$ready")
}

#   start_throwaway_server NAME [SERVER OPTIONS...]
#
# For the load scripts: a private work directory (removed on exit, with the
# server stopped), a throwaway mnemonic and login password that no real
# deployment uses, and murl-server from $BUILD serving user 1 of server 1000
# with /bin/sh; sets work, server_pid, knock and shell.
start_throwaway_server() {
  local name=$1
  shift
  work=$(mktemp -d "/tmp/murl-$name-XXXXXX")
  server_pid=
  trap '[[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }; rm -rf "$work"' EXIT
  printf 'abandon ability able about above absent absorb abstract absurd' >"$work/mnemonic"
  chmod 600 "$work/mnemonic"
  export MURL_LOGIN_PASSWORD="$name-test-password"
  start_murl_server "$BUILD/bin/murl-server" "$work/server.log" --server-idx=1000 --users=1 \
    --mnemonic-file="$work/mnemonic" --shell=/bin/sh "$@"
}
