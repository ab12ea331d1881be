#!/usr/bin/env bash
# The main job: installs the dependencies, builds murl and the reference
# server, starts the server on loopback with a demo deployment and opens a
# real session with murl in this terminal. Leave the remote shell with Ctrl-D.
#
# The demo deployment: server index 1000, user 1, master secret
# "demo master secret" with an empty passphrase, login password "murl-demo!".
# Its files live in build/demo/ (delete that folder to see the first run again).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target murl murl-server -j2

demo=$PWD/$BUILD/demo
mkdir -p "$demo"
chmod 700 "$demo"
secret="demo master secret"
(umask 077 && printf '%s' "$secret" >"$demo/secret")
# The demo deployment's shared login password; a real deployment sets its own.
export MURL_LOGIN_PASSWORD='murl-demo!'

source scripts/server-lib.sh
server_pid=
trap '[[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }; true' EXIT
start_murl_server "$BUILD/bin/murl-server" "$demo/server.log" --server-idx=1000 --users=1 \
  --secret-file="$demo/secret"

args=(-server-idx 1000 -user-idx 1 -server "$knock" -ssh "$shell" -config-dir "$demo/config")
if [[ ! -e $demo/config/client_0001000_001.json ]]; then
  echo
  echo "First run: type the demo master secret \"$secret\" at the prompt,"
  echo "press Enter at the passphrase prompt, and answer the Shamir question."
fi
echo "Reference server: knock $knock, shell $shell (log: $demo/server.log)"
echo "Leave the remote shell with Ctrl-D."
echo
"$BUILD/bin/murl" "${args[@]}"
