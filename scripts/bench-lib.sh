# Shared set-up of the end-to-end benchmarks (sourced by bench-launch.sh and
# bench-channel.sh): the murl build, a throwaway loopback sshd with its own
# host key and authorized key, and reference servers on free loopback ports.
# Everything lives in a temporary folder and is stopped on exit.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-"$src/build"}
pybench="$src/scripts/pty_bench.py"
source "$src/scripts/server-lib.sh"
# A build folder made here is a Release build: figures of an unoptimised
# build say nothing. One that exists is built from the sources it was made
# for (a worktree of another commit, say).
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target murl murl-server -j2 >/dev/null

tmp=$(mktemp -d /tmp/murl-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# sshd as root on a free port, key login for the current user only; sets
# sshd_pid (its listener). Without OpenSSH's server, or when it does not
# start, it says why and returns 1 if SSHD_OPTIONAL is set, else ends the
# script.
start_sshd() {
  if [[ ! -x /usr/sbin/sshd ]]; then
    echo "no /usr/sbin/sshd: install openssh-server for the OpenSSH figures" >&2
    [[ -n ${SSHD_OPTIONAL:-} ]] && return 1
    exit 1
  fi
  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
  cp "$tmp/user_key.pub" "$tmp/authorized_keys"
  sshport=$(free_port)
  cat >"$tmp/sshd_config" <<CONF
Port $sshport
ListenAddress 127.0.0.1
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $tmp/sshd.pid
PrintMotd no
PrintLastLog no
Ciphers chacha20-poly1305@openssh.com
CONF
  /usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  for _ in $(seq 1 100); do
    ssh_cmd 127.0.0.1 true 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "sshd did not start" >&2
  cat "$tmp/sshd.log" >&2
  [[ -n ${SSHD_OPTIONAL:-} ]] && return 1
  exit 1
}
# The ssh client's options for that sshd (after start_sshd).
ssh_opts() {
  ssh_args=(-i "$tmp/user_key" -p "$sshport" -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes -c chacha20-poly1305@openssh.com)
}
ssh_cmd() {
  ssh_opts
  ssh "${ssh_args[@]}" "$@"
}

# A reference server whose session runs CMD; sets knock/shell. Extra server
# options follow CMD.
export MURL_LOGIN_PASSWORD='murl-bench!'
printf '%s' 'bench master secret' >"$tmp/secret"
chmod 600 "$tmp/secret"
start_server() {
  local cmd=$1; shift
  start_murl_server "$build/bin/murl-server" "$tmp/server.$RANDOM.log" --server-idx=1000 \
    --users=1 --secret-file="$tmp/secret" --command="$cmd" "$@"
  pids+=("$server_pid")
}
murl_args() { echo -server-idx 1000 -user-idx 1 -server "$knock" -ssh "$shell" -config-dir "$tmp/config"; }

# A first run stores the mnemonic (no Shamir split), so later runs are the
# everyday kind: no 256 MiB derivation.
first_run() {
  python3 "$pybench" launch 1 -- "$build/bin/murl" $(murl_args) -secret 'bench master secret' \
    >/dev/null
}
