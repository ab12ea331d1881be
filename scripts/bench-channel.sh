#!/usr/bin/env bash
# End-to-end channel figures on loopback, one run: bulk output of MIB MiB
# from the remote shell to the client's terminal (a pty read by the harness)
# for murl in the legacy form and padded P=4096 and P=64, each with session
# control (the server's default) and without it (--no-ctrl), and for OpenSSH
# with chacha20-poly1305@openssh.com; then the one-keystroke echo round trip
# through each (KEYS keystrokes a session; murl with and without session
# control and ssh in turn each round).
#
#   BUILD=build scripts/bench-channel.sh [rounds] [MiB] [keys]
rounds=${1:-3}
mib=${2:-256}
keys=${3:-300}
source "$(dirname "$0")/bench-lib.sh"
start_sshd
bytes=$((mib * 1024 * 1024))
bulkcmd="stty -opost; echo MK\"\"START; head -c $bytes /dev/zero; echo MK\"\"END; sleep 1"
echocmd='echo MK""READY; exec cat'

start_server "$bulkcmd" --no-knock --no-ctrl
python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock -secret 'bench master secret' >/dev/null
declare -A fig
# bulk_forms SUFFIX: the three stream forms against the running server.
bulk_forms() {
  local form pad
  for form in legacy p4096 p64; do
    case $form in
      legacy) pad=() ;;
      p4096) pad=(-padding 4096) ;;
      p64) pad=(-padding 64) ;;
    esac
    fig[$form$1]=$(python3 "$pybench" bulk "$rounds" -- "$build/bin/murl" $(murl_args) -no-knock "${pad[@]}")
  done
}
bulk_forms _noctrl
noctrl_shell=$shell
start_server "$bulkcmd" --no-knock
bulk_forms ""
fig[ssh]=$(python3 "$pybench" bulk "$rounds" -- bash -c "$(declare -f ssh_cmd); tmp=$tmp sshport=$sshport; ssh_cmd -tt 127.0.0.1 '$bulkcmd'")

med() { sed -E 's/.*median=([0-9.]+).*/\1/' <<<"$1"; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Echo: murl with and without session control and ssh in turn, one session
# of KEYS keystrokes each per round, so that all meet the same moments of a
# noisy machine.
start_server "$echocmd" --no-knock --no-ctrl
noctrl_shell=$shell
start_server "$echocmd" --no-knock
ctrl_shell=$shell
echo_murl=() echo_noctrl=() echo_ssh=()
for r in $(seq "$rounds"); do
  shell=$ctrl_shell
  m=$(python3 "$pybench" echo "$keys" -- "$build/bin/murl" $(murl_args) -no-knock)
  shell=$noctrl_shell
  n=$(python3 "$pybench" echo "$keys" -- "$build/bin/murl" $(murl_args) -no-knock)
  s=$(python3 "$pybench" echo "$keys" -- bash -c "$(declare -f ssh_cmd); tmp=$tmp sshport=$sshport; ssh_cmd -tt 127.0.0.1 '$echocmd'")
  printf 'echo round %d: murl %s | murl without ctrl %s | ssh %s\n' "$r" "$m" "$n" "$s"
  echo_murl+=("$(med "$m")") echo_noctrl+=("$(med "$n")") echo_ssh+=("$(med "$s")")
done
fig[echo_murl]="echo_us median=$(median "${echo_murl[@]}") (median of $rounds sessions)"
fig[echo_noctrl]="echo_us median=$(median "${echo_noctrl[@]}") (median of $rounds sessions)"
fig[echo_ssh]="echo_us median=$(median "${echo_ssh[@]}") (median of $rounds sessions)"

for k in legacy legacy_noctrl p4096 p4096_noctrl p64 p64_noctrl ssh echo_murl echo_noctrl echo_ssh; do
  printf '%-13s %s\n' "$k" "${fig[$k]}"
done
python3 -c '
import sys
l, ln, p4, p4n, p64, p64n, s, em, en, es = map(float, sys.argv[1:])
print("ratios: legacy/ssh=%.2f p4096/legacy=%.2f p64/legacy=%.2f echo murl/ssh=%.2f" % (l/s, p4/l, p64/l, em/es))
print("ctrl/no-ctrl: bulk legacy=%.3f p4096=%.3f p64=%.3f echo=%.3f" % (l/ln, p4/p4n, p64/p64n, em/en))
' "$(med "${fig[legacy]}")" "$(med "${fig[legacy_noctrl]}")" "$(med "${fig[p4096]}")" \
  "$(med "${fig[p4096_noctrl]}")" "$(med "${fig[p64]}")" "$(med "${fig[p64_noctrl]}")" \
  "$(med "${fig[ssh]}")" "$(med "${fig[echo_murl]}")" "$(med "${fig[echo_noctrl]}")" \
  "$(med "${fig[echo_ssh]}")"
