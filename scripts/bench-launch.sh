#!/usr/bin/env bash
# Time from launch to the first shell output, murl (with and without the
# knock, mnemonic stored; without the knock also against a server that offers
# version 2 but not the post-quantum version 3, and against one that offers no
# forward-secret keys) against ssh with a key, all on loopback, one run.
#
#   BUILD=build scripts/bench-launch.sh [rounds]
#   BASELINE=other-build BUILD=build scripts/bench-launch.sh [rounds]
#
# With BASELINE (a build directory of another version, used as it is), it
# times instead that build's murl against its own murl-server (A) and this
# one's against this one's (B), alternating round by round, with the knock
# and without.
rounds=${1:-7}
source "$(dirname "$0")/bench-lib.sh"
if [[ -n ${BASELINE:-} ]]; then
  for knocking in yes no; do
    extra=() client=()
    [[ $knocking == no ]] && extra=(--no-knock) client=(-no-knock)
    cmds=()
    for b in "$BASELINE" "$build"; do
      start_murl_server "$b/bin/murl-server" "$tmp/server.$RANDOM.log" --server-idx=1000 \
        --users=1 --secret-file="$tmp/secret" --command='echo MK""READY; sleep 2' "${extra[@]}"
      pids+=("$server_pid")
      cmds+=("$b/bin/murl" -server-idx 1000 -user-idx 1 -server "$knock" -ssh "$shell"
        -config-dir "$tmp/config" "${client[@]}")
      [[ $b == "$BASELINE" ]] && cmds+=(--vs--)
    done
    [[ $knocking == yes ]] && first_run  # with this build, against the last server started
    printf '%-16s %s\n' "knock: $knocking" "$(python3 "$pybench" launch-ab "$rounds" -- "${cmds[@]}")"
  done
  exit 0
fi
start_sshd
start_server 'echo MK""READY; sleep 2'
first_run
knockt=$(python3 "$pybench" launch "$rounds" -- "$build/bin/murl" $(murl_args))
start_server 'echo MK""READY; sleep 2' --no-knock
noknock=$(python3 "$pybench" launch "$rounds" -- "$build/bin/murl" $(murl_args) -no-knock)
# The same with version 2 (X25519 alone): a server without the post-quantum
# exchange (the client has pinned version 3 by now, hence -fresh-keys=any).
start_server 'echo MK""READY; sleep 2' --no-knock --no-pq
v2only=$(python3 "$pybench" launch "$rounds" -- "$build/bin/murl" $(murl_args) -no-knock -fresh-keys=any)
# The same without the X25519 exchange: a server that offers no connection keys.
start_server 'echo MK""READY; sleep 2' --no-knock --connkey=off
nofresh=$(python3 "$pybench" launch "$rounds" -- "$build/bin/murl" $(murl_args) -no-knock -fresh-keys=any)
ssht=$(python3 "$pybench" launch "$rounds" -- bash -c "$(declare -f ssh_cmd ssh_opts); tmp=$tmp sshport=$sshport; ssh_cmd -tt 127.0.0.1 'echo MK\"\"READY; sleep 2'")
med() { sed -E 's/.*median=([0-9.]+).*/\1/' <<<"$1"; }
printf '%-22s %s\n' "murl (knock)" "$knockt" "murl -no-knock" "$noknock" \
  "murl -no-knock, version 2" "$v2only" "murl -no-knock, no fresh keys" "$nofresh" \
  "ssh (key)" "$ssht"
python3 -c "import sys; k,n,s=map(float,sys.argv[1:]); print('ratios: knock/ssh=%.2f no-knock/ssh=%.2f' % (k/s, n/s))" \
  "$(med "$knockt")" "$(med "$noknock")" "$(med "$ssht")"
