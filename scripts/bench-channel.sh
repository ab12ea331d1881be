#!/usr/bin/env bash
# End-to-end channel figures on loopback, one run: bulk output of MIB MiB
# from the remote shell to the client's terminal (a pty read by the harness)
# for murl in the legacy form and padded P=4096 and P=64, each in three
# forms: session control with resuming (the defaults, so both ends send
# ACK frames), session control with resuming off (-reconnect-timeout 0: no
# ACK frames) and no session control (--no-ctrl); and for OpenSSH with
# chacha20-poly1305@openssh.com. Then the one-keystroke echo round trip
# through each (KEYS keystrokes a session). Every round runs each form once
# in turn, so that all forms meet the same moments of a noisy machine; the
# figures are the median, min and max over the rounds. A ratio of two forms
# that ran in the same round is taken round by round, and its median given.
#
# PIN=1 runs the servers (and sshd) on the first half of the processors and
# each client, with the terminal the harness reads, on the second half, as
# on two machines. By default the scheduler places them: on a machine of two
# processors client and server then compete for both, and where they land
# moves one session's figure by up to a third against the next (which is
# why ratios are taken round by round).
#
#   BUILD=build [PIN=1] scripts/bench-channel.sh [rounds] [MiB] [keys]
rounds=${1:-3}
mib=${2:-256}
keys=${3:-300}
source "$(dirname "$0")/bench-lib.sh"
cpus=$(nproc)
client=()
if [[ ${PIN:-0} != 0 ]] && ((cpus >= 2)); then
  # Everything this script starts from now on inherits the servers' half.
  taskset -p -c "0-$((cpus / 2 - 1))" $$ >/dev/null
  client=(taskset -c "$((cpus / 2))-$((cpus - 1))")
  echo "servers on processors 0-$((cpus / 2 - 1)), clients on $((cpus / 2))-$((cpus - 1))"
fi
start_sshd
bytes=$((mib * 1024 * 1024))
bulkcmd="stty -opost; echo MK\"\"START; head -c $bytes /dev/zero; echo MK\"\"END; sleep 1"
echocmd='echo MK""READY; exec cat'
sshrun() { "${client[@]}" python3 "$pybench" "$1" "$2" -- bash -c "$(declare -f ssh_cmd); tmp=$tmp sshport=$sshport; ssh_cmd -tt 127.0.0.1 '$3'"; }

med() { sed -E 's/.*median=([0-9.]+).*/\1/' <<<"$1"; }
# summary UNIT VALUES...: median, min and max of one figure over the rounds.
summary() {
  local unit=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v unit="$unit" -v n=$# \
    '{v[NR] = $1} END {printf "%s median=%s min=%s max=%s (%d sessions)\n", unit, v[int((NR + 1) / 2)], v[1], v[NR], n}'
}
declare -A runs
# add KEY FIGURES: keeps the median of one run's figures line under KEY.
add() { runs[$1]+=" $(med "$2")"; }

# Bulk: one server with session control (resuming is its default), one
# without; the client turns resuming off for the middle form. The harness
# ends each client with a signal, which leaves a resumable session detached
# on the server, holding one of the address's session slots until the
# detach time-out: a short one keeps the slots free.
start_server "$bulkcmd" --no-knock --no-ctrl
noctrl_shell=$shell
python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock -secret 'bench master secret' >/dev/null
start_server "$bulkcmd" --no-knock --detach-timeout=1
ctrl_shell=$shell
for r in $(seq "$rounds"); do
  for form in legacy p4096 p64; do
    case $form in
      legacy) pad=() ;;
      p4096) pad=(-padding 4096) ;;
      p64) pad=(-padding 64) ;;
    esac
    shell=$ctrl_shell
    # The defaults and resuming off take turns at going first: whichever
    # runs right after the server switch meets different moments of the
    # machine, and a fixed order biased their ratio by up to 20 % at P=64.
    if ((r % 2)); then
      add "$form" "$("${client[@]}" python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock "${pad[@]}")"
      add "${form}_noresume" "$("${client[@]}" python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock -reconnect-timeout 0 "${pad[@]}")"
    else
      add "${form}_noresume" "$("${client[@]}" python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock -reconnect-timeout 0 "${pad[@]}")"
      add "$form" "$("${client[@]}" python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock "${pad[@]}")"
    fi
    shell=$noctrl_shell
    add "${form}_noctrl" "$("${client[@]}" python3 "$pybench" bulk 1 -- "$build/bin/murl" $(murl_args) -no-knock "${pad[@]}")"
  done
  add ssh "$(sshrun bulk 1 "$bulkcmd")"
done

# Echo: the same three murl forms and ssh, one session of KEYS keystrokes
# each per round.
start_server "$echocmd" --no-knock --no-ctrl
noctrl_shell=$shell
start_server "$echocmd" --no-knock --detach-timeout=1
ctrl_shell=$shell
for r in $(seq "$rounds"); do
  shell=$ctrl_shell
  m=$("${client[@]}" python3 "$pybench" echo "$keys" -- "$build/bin/murl" $(murl_args) -no-knock)
  q=$("${client[@]}" python3 "$pybench" echo "$keys" -- "$build/bin/murl" $(murl_args) -no-knock -reconnect-timeout 0)
  shell=$noctrl_shell
  n=$("${client[@]}" python3 "$pybench" echo "$keys" -- "$build/bin/murl" $(murl_args) -no-knock)
  s=$(sshrun echo "$keys" "$echocmd")
  printf 'echo round %d: murl %s | murl without resume %s | murl without ctrl %s | ssh %s\n' \
    "$r" "$m" "$q" "$n" "$s"
  add echo_murl "$m"
  add echo_noresume "$q"
  add echo_noctrl "$n"
  add echo_ssh "$s"
done

declare -A fig
for k in "${!runs[@]}"; do
  case $k in
    echo_*) fig[$k]=$(summary echo_us ${runs[$k]}) ;;
    *) fig[$k]=$(summary bulk_MBps ${runs[$k]}) ;;
  esac
done
for k in legacy legacy_noresume legacy_noctrl p4096 p4096_noresume p4096_noctrl p64 \
  p64_noresume p64_noctrl ssh echo_murl echo_noresume echo_noctrl echo_ssh; do
  printf '%-15s %s\n' "$k" "${fig[$k]}"
done
# Each ratio of two forms: the median of its per-round ratios.
args=()
for k in "${!runs[@]}"; do args+=("$k" "${runs[$k]}"); done
python3 - "${args[@]}" <<'PY'
import statistics, sys
runs = {}
args = sys.argv[1:]
for i in range(0, len(args), 2):
    runs[args[i]] = [float(v) for v in args[i + 1].split()]
def ratio(a, b):
    return statistics.median(x / y for x, y in zip(runs[a], runs[b]))
print("ratios: legacy/ssh=%.2f p4096/legacy=%.2f p64/legacy=%.2f echo murl/ssh=%.2f" % (
    ratio("legacy", "ssh"), ratio("p4096", "legacy"), ratio("p64", "legacy"),
    ratio("echo_murl", "echo_ssh")))
print("ctrl/no-ctrl: bulk legacy=%.3f p4096=%.3f p64=%.3f echo=%.3f" % (
    ratio("legacy", "legacy_noctrl"), ratio("p4096", "p4096_noctrl"), ratio("p64", "p64_noctrl"),
    ratio("echo_murl", "echo_noctrl")))
print("resume/no-resume (ACK frames): bulk legacy=%.3f p4096=%.3f p64=%.3f echo=%.3f" % (
    ratio("legacy", "legacy_noresume"), ratio("p4096", "p4096_noresume"),
    ratio("p64", "p64_noresume"), ratio("echo_murl", "echo_noresume")))
PY
