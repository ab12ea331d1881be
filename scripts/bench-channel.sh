#!/usr/bin/env bash
# End-to-end channel figures on loopback, one run: bulk output of MIB MiB
# from the remote shell to the client's terminal (standard output a pipe
# the harness reads, standard input and error a pty) for murl in the legacy
# form and padded P=4096 and P=64, each in three forms: session control
# with resuming (the defaults, so both ends send ACK frames), session
# control with resuming off (-reconnect-timeout 0: no ACK frames) and no
# session control (--no-ctrl); for OpenSSH with chacha20-poly1305@openssh.com
# on a loopback sshd of its own; and the limit of this path without a
# network: the same command writing into one local pseudo-terminal whose
# master one process (script) reads and passes on to the harness. Then the
# one-keystroke echo round trip through each murl form and ssh (KEYS
# keystrokes a session).
#
# BEFORE=<build folder> runs every murl form for that build too, beside
# BUILD (the "after" build): in each round both builds run each form, one
# right after the other, the one going first taking turns from form to form
# and round to round. Each build has servers of its own.
#
# Rounds: every round runs each form once in turn, so that all forms (and
# both builds) meet the same moments of a noisy machine. A figure is the
# median over the rounds; a ratio of two forms (or of after to before) is
# the median of its per-round ratios, taken from sessions of the same round.
#
# CPU, in seconds per GiB carried (the session's CPU time over the bytes
# between the markers; the session's start and end are in it):
# - client: the client's rusage (wait4 when the harness reaps it);
# - harness: the reading harness's own rusage over the session (getrusage),
#   so "client+harness" is what the earlier figures called the client;
# - server: every server process of the session, counted at its listener
#   (murl-server's listener, or sshd's): its utime + stime + cutime +
#   cstime from /proc/PID/stat, read before the session and again once the
#   session's process under the listener (murl's session monitor, sshd's
#   per-connection process) is gone, that is reaped. Each process of a
#   session is reaped by its parent in turn (network process and shell by
#   the monitor), so by then all their time is in the listener's children's
#   time. A murl listener keeps a monitor started ahead: the one carrying a
#   session was started during the previous one, so each session counts one
#   whole monitor's life and the spare started during it counts with the
#   next session. The bench waits for each session's end before the next;
#   a resumable session (the defaults) ends one second after its client,
#   the servers' detach time-out.
# - for the local pty row, client is script's own time (from /proc once the
#   bytes passed) and server the command's (what script reaped).
#
# Threads: the client's and the network process's /proc/PID/task counts,
# read in every bulk session once the bytes flow; the largest and smallest
# seen per build.
#
# Output: for each bulk form its MB/s and CPU per GiB (all = client +
# harness + server; client+harness; client; server), in a column per build
# (median over the rounds), then after/before (the median of per-round
# ratios) and the after build's smallest and largest figure. ssh and the
# local pty run once a round whatever the build: "(same)" in the before
# column. The echo table likewise, in microseconds. Then the ratios the
# channel is held to, one column per build, with their goal and whether
# the after build meets it (c+s: CPU of client + server; all: with the
# harness), other ratios for reading them, and the threads line per build.
#
# PIN=1 runs the servers (and sshd) on the first half of the processors and
# each client, with the terminal the harness reads, on the second half, as
# on two machines. By default the scheduler places them: on a machine of two
# processors client and server then compete for both, and where they land
# moves one session's figure by up to a third against the next (which is
# why ratios are taken round by round).
#
# OpenSSH's server is not a dependency of the project: without it (or when
# it does not start) the bench says so and leaves out the ssh rows.
#
#   BUILD=build [BEFORE=dir] [PIN=1] [RAW=file] scripts/bench-channel.sh [rounds] [MiB] [keys]
#
# RAW=file keeps one line per session (the figures before any median).
rounds=${1:-9}
mib=${2:-128}
keys=${3:-300}
source "$(dirname "$0")/bench-lib.sh"

builds=(after)
declare -A bin=([after]="$build/bin")
if [[ -n ${BEFORE:-} ]]; then
  before=$(cd "$BEFORE" && pwd)
  if [[ -f $before/build.ninja ]]; then
    cmake --build "$before" --target murl murl-server -j2 >/dev/null
  fi
  if [[ ! -x $before/bin/murl || ! -x $before/bin/murl-server ]]; then
    echo "BEFORE=$BEFORE has no bin/murl and bin/murl-server" >&2
    exit 1
  fi
  bin[before]="$before/bin"
  builds=(before after)
fi
# order N: the builds in the order they run for the Nth pair of sessions.
order() {
  if ((${#builds[@]} == 1 || $1 % 2)); then
    echo "${builds[@]}"
  else
    echo "${builds[1]} ${builds[0]}"
  fi
}

cpus=$(nproc)
client=()
if [[ ${PIN:-0} != 0 ]] && ((cpus >= 2)); then
  # Everything this script starts from now on inherits the servers' half.
  taskset -p -c "0-$((cpus / 2 - 1))" $$ >/dev/null
  client=(taskset -c "$((cpus / 2))-$((cpus - 1))")
  echo "servers on processors 0-$((cpus / 2 - 1)), clients on $((cpus / 2))-$((cpus - 1))"
fi
have_ssh=1
SSHD_OPTIONAL=1 start_sshd || {
  have_ssh=0
  echo "OpenSSH's server cannot run here: the figures leave out ssh"
}
((have_ssh)) && ssh_opts
results=$tmp/results
: >"$results"
bytes=$((mib * 1024 * 1024))
bulkcmd="stty -opost; echo MK\"\"START; head -c $bytes /dev/zero; echo MK\"\"END; sleep 1"
echocmd='echo MK""READY; exec cat'

# A server of BUILD called NAME whose sessions run CMD; extra options follow.
declare -A srv_pid srv_knock srv_shell
serve() {
  local b=$1 name=$2 cmd=$3
  shift 3
  start_murl_server "${bin[$b]}/murl-server" "$tmp/server.$b.$name.log" --server-idx=1000 \
    --users=1 --secret-file="$tmp/secret" --command="$cmd" --no-knock "$@"
  pids+=("$server_pid")
  srv_pid[$b.$name]=$server_pid
  srv_knock[$b.$name]=$knock
  srv_shell[$b.$name]=$shell
}
# murl BUILD SERVER-NAME: sets m to the client of BUILD for that server,
# with its options.
murl() {
  m=("${bin[$1]}/murl" -server-idx 1000 -user-idx 1 -server "${srv_knock[$1.$2]}"
    -ssh "${srv_shell[$1.$2]}" -config-dir "$tmp/config.$1" -no-knock)
}
# record KIND KEY BUILD ROUND CMD...: one session, its figures kept in the
# results; a session that fails is reported and left out.
record() {
  local kind=$1 key=$2 b=$3 r=$4 line
  shift 4
  if line=$("${client[@]}" "$@"); then
    echo "$kind $key $b $r $line" >>"$results"
  else
    echo "round $r: $key ($b) failed; left out" >&2
  fi
}
bulk_murl() {
  local key=$1 b=$2 r=$3 name=$4
  shift 4
  murl "$b" "$name"
  record bulk "$key" "$b" "$r" python3 "$pybench" bulk 1 --server "${srv_pid[$b.$name]}" -- \
    "${m[@]}" "$@"
}

# Bulk: one server with session control (resuming is its default), one
# without; the client turns resuming off for the middle form. The harness
# ends each client with a signal, which leaves a resumable session detached
# on the server until the detach time-out: a short one ends it soon, and
# the harness waits for that end to count the server's time.
for b in "${builds[@]}"; do
  serve "$b" noctrl "$bulkcmd" --no-ctrl
  # A first run stores the mnemonic, so later runs are the everyday kind.
  murl "$b" noctrl
  python3 "$pybench" bulk 1 -- "${m[@]}" -secret 'bench master secret' >/dev/null
  serve "$b" ctrl "$bulkcmd" --detach-timeout=1
done
pair=0
for r in $(seq "$rounds"); do
  for form in legacy p4096 p64; do
    case $form in
      legacy) pad=() ;;
      p4096) pad=(-padding 4096) ;;
      p64) pad=(-padding 64) ;;
    esac
    # The defaults and resuming off take turns at going first: whichever
    # runs right after the server switch meets different moments of the
    # machine, and a fixed order biased their ratio by up to 20 % at P=64.
    if ((r % 2)); then variants=(ctrl noresume noctrl); else variants=(noresume ctrl noctrl); fi
    for v in "${variants[@]}"; do
      ((++pair))
      for b in $(order "$pair"); do
        case $v in
          ctrl) bulk_murl "$form" "$b" "$r" ctrl "${pad[@]}" ;;
          noresume) bulk_murl "${form}_noresume" "$b" "$r" ctrl -reconnect-timeout 0 "${pad[@]}" ;;
          noctrl) bulk_murl "${form}_noctrl" "$b" "$r" noctrl "${pad[@]}" ;;
        esac
      done
    done
  done
  if ((have_ssh)); then
    record bulk ssh ref "$r" python3 "$pybench" bulk 1 --server "$sshd_pid" -- \
      ssh "${ssh_args[@]}" -tt 127.0.0.1 "$bulkcmd"
  fi
  record bulk local_pty ref "$r" python3 "$pybench" bulk 1 -- script -qec "$bulkcmd" /dev/null
  echo "bulk round $r of $rounds done $(date -u +%T)" >&2
done

# Echo: the same three murl forms of each build and ssh, one session of
# KEYS keystrokes each per round.
for b in "${builds[@]}"; do
  serve "$b" echo_noctrl "$echocmd" --no-ctrl
  serve "$b" echo_ctrl "$echocmd" --detach-timeout=1
done
for r in $(seq "$rounds"); do
  ((++pair))
  for b in $(order "$pair"); do
    murl "$b" echo_ctrl
    record echo echo_murl "$b" "$r" python3 "$pybench" echo "$keys" -- "${m[@]}"
    record echo echo_noresume "$b" "$r" python3 "$pybench" echo "$keys" -- "${m[@]}" \
      -reconnect-timeout 0
    murl "$b" echo_noctrl
    record echo echo_noctrl "$b" "$r" python3 "$pybench" echo "$keys" -- "${m[@]}"
  done
  if ((have_ssh)); then
    record echo echo_ssh ref "$r" python3 "$pybench" echo "$keys" -- \
      ssh "${ssh_args[@]}" -tt 127.0.0.1 "$echocmd"
  fi
  echo "echo round $r of $rounds done $(date -u +%T)" >&2
done

[[ -n ${RAW:-} ]] && cp "$results" "$RAW"
echo "one run: $rounds rounds, $mib MiB a bulk session, $keys keystrokes an echo session; builds: ${builds[*]}"
for b in "${builds[@]}"; do echo "  $b: ${bin[$b]%/bin}"; done
python3 - "$results" "${builds[*]}" <<'PY'
import collections
import math
import statistics
import sys

builds = sys.argv[2].split()
data = collections.defaultdict(dict)  # (key, build) -> {round: figures}
for line in open(sys.argv[1]):
    kind, key, build, rnd, *rest = line.split()
    m = {}
    for t in rest:
        if "=" in t:
            k, v = t.split("=", 1)
            m[k] = float(v)
    if kind == "bulk":
        f = {"MBps": m["median"], "client": m["client_s_per_GiB"],
             "harness": m["harness_s_per_GiB"], "server": m["server_s_per_GiB"],
             "tc": m["threads_client"], "tn": m["threads_network"]}
        f["client+harness"] = f["client"] + f["harness"]
        f["client+server"] = f["client"] + f["server"]
        f["all"] = f["client+harness"] + f["server"]
    else:
        f = {"us": m["median"]}
    data[(key, build)][int(rnd)] = f


def series(key, build, fig):
    if (key, "ref") in data:
        build = "ref"
    return {r: f[fig] for r, f in data[(key, build)].items() if not math.isnan(f[fig])}


def ratio(a, b):
    """Median of the per-round ratios a/b (two {round: value})."""
    rs = [a[r] / b[r] for r in a if r in b and b[r]]
    return statistics.median(rs) if rs else float("nan")


def med(s):
    return statistics.median(s.values()) if s else float("nan")


def fmt(v, width=9, prec=2):
    return ("%*.*f" % (width, prec, v)) if not math.isnan(v) else "%*s" % (width, "-")


after = builds[-1]
two = len(builds) == 2
print()
print("Bulk: median over the rounds; after/before is the median of per-round ratios.")
print("CPU in seconds per GiB; all = client + harness + server.")
head = "%-16s %-22s" % ("form", "figure")
if two:
    head += " %9s %9s %12s" % ("before", "after", "after/before")
else:
    head += " %9s" % "value"
print(head + "  after min-max")
bulk_keys = []
for form in ("legacy", "p4096", "p64"):
    bulk_keys += [form, form + "_noresume", form + "_noctrl"]
bulk_keys += ["ssh", "local_pty"]
figs = [("MBps", "MB/s", 1), ("all", "CPU all", 2), ("client+harness", "CPU client+harness", 2),
        ("client", "CPU client", 2), ("server", "CPU server", 2)]
for key in bulk_keys:
    if (key, "ref") not in data and not any((key, b) in data for b in builds):
        continue
    ref = (key, "ref") in data
    for i, (fig, label, prec) in enumerate(figs):
        row = "%-16s %-22s" % (key if i == 0 else "", label)
        a = series(key, after, fig)
        if two and not ref:
            b = series(key, "before", fig)
            row += fmt(med(b), 10, prec) + fmt(med(a), 10, prec) + fmt(ratio(a, b), 13, 3)
        elif two:
            row += "%10s" % "(same)" + fmt(med(a), 10, prec) + "%13s" % ""
        else:
            row += fmt(med(a), 10, prec)
        if a:
            row += "  %s-%s" % (fmt(min(a.values()), 0, prec), fmt(max(a.values()), 0, prec))
        if key == "local_pty" and fig == "client":
            row += "  (script's own)"
        if key == "local_pty" and fig == "server":
            row += "  (the command)"
        print(row)

print()
print("Echo round trip, microseconds (median of each session's median keystroke).")
for key in ("echo_murl", "echo_noresume", "echo_noctrl", "echo_ssh"):
    if not any((key, b) in data for b in builds + ["ref"]):
        continue
    a = series(key, after, "us")
    row = "%-16s %-22s" % (key, "us")
    if two and (key, "ref") not in data:
        b = series(key, "before", "us")
        row += fmt(med(b), 10, 0) + fmt(med(a), 10, 0) + fmt(ratio(a, b), 13, 3)
    elif two:
        row += "%10s" % "(same)" + fmt(med(a), 10, 0) + "%13s" % ""
    else:
        row += fmt(med(a), 10, 0)
    if a:
        row += "  %s-%s" % (fmt(min(a.values()), 0, 0), fmt(max(a.values()), 0, 0))
    print(row)

# The targets, each the median of per-round ratios within one build.
# (label, numerator (key, figure), denominator (key, figure), bound, sense)
targets = [
    ("echo murl / ssh", ("echo_murl", "us"), ("echo_ssh", "us"), 0.7, "<="),
    ("P=64 ctrl / no ctrl, MB/s", ("p64", "MBps"), ("p64_noctrl", "MBps"), 0.9, ">="),
    ("P=64 no ctrl / ctrl, CPU c+s", ("p64_noctrl", "client+server"), ("p64", "client+server"), 0.9, ">="),
    ("P=64 no ctrl / ctrl, CPU all", ("p64_noctrl", "all"), ("p64", "all"), 0.9, ">="),
    ("legacy dflt / no ctrl, CPU c+s", ("legacy", "client+server"), ("legacy_noctrl", "client+server"), 1.05, "<="),
    ("legacy dflt / no ctrl, CPU all", ("legacy", "all"), ("legacy_noctrl", "all"), 1.05, "<="),
    ("P=4096 dflt / no ctrl, CPU c+s", ("p4096", "client+server"), ("p4096_noctrl", "client+server"), 1.05, "<="),
    ("P=4096 dflt / no ctrl, CPU all", ("p4096", "all"), ("p4096_noctrl", "all"), 1.05, "<="),
    ("bulk legacy / ssh, MB/s", ("legacy", "MBps"), ("ssh", "MBps"), 1.5, ">="),
    ("bulk legacy / ssh, CPU c+s", ("legacy", "client+server"), ("ssh", "client+server"), 0.9, "<="),
    ("bulk legacy / ssh, CPU all", ("legacy", "all"), ("ssh", "all"), 0.9, "<="),
]
others = [
    ("bulk legacy / local pty, MB/s", ("legacy", "MBps"), ("local_pty", "MBps")),
    ("bulk ssh / local pty, MB/s", ("ssh", "MBps"), ("local_pty", "MBps")),
    ("P=4096 / legacy, MB/s", ("p4096", "MBps"), ("legacy", "MBps")),
    ("P=64 / legacy, MB/s", ("p64", "MBps"), ("legacy", "MBps")),
    ("legacy ctrl / no ctrl, MB/s", ("legacy", "MBps"), ("legacy_noctrl", "MBps")),
    ("P=4096 ctrl / no ctrl, MB/s", ("p4096", "MBps"), ("p4096_noctrl", "MBps")),
    ("legacy resume / no resume, MB/s", ("legacy", "MBps"), ("legacy_noresume", "MBps")),
    ("P=4096 resume / no resume, MB/s", ("p4096", "MBps"), ("p4096_noresume", "MBps")),
    ("P=64 resume / no resume, MB/s", ("p64", "MBps"), ("p64_noresume", "MBps")),
    ("echo ctrl / no ctrl", ("echo_murl", "us"), ("echo_noctrl", "us")),
    ("echo resume / no resume", ("echo_murl", "us"), ("echo_noresume", "us")),
]
print()
print("Ratios: the median of per-round ratios; c+s = client + server, all = with the harness.")
head = "%-34s" % "target"
head += "".join("%9s" % b for b in builds) + "   goal     after"
print(head)
for label, (ka, fa), (kb, fb), bound, sense in targets:
    row = "%-34s" % label
    for b in builds:
        row += fmt(ratio(series(ka, b, fa), series(kb, b, fb)), 9, 3)
    v = ratio(series(ka, after, fa), series(kb, after, fb))
    ok = v <= bound if sense == "<=" else v >= bound
    row += "   %s %.2f  %s" % (sense, bound, "-" if math.isnan(v) else ("met" if ok else "NOT met"))
    print(row)
for label, (ka, fa), (kb, fb) in others:
    row = "%-34s" % label
    for b in builds:
        row += fmt(ratio(series(ka, b, fa), series(kb, b, fb)), 9, 3)
    print(row)

print()
for b in builds:
    tc, tn = [], []
    for (key, build), rounds in data.items():
        if build == b:
            for f in rounds.values():
                if "tc" in f:
                    tc.append(int(f["tc"]))
                    tn.append(int(f["tn"]))
    if tc:
        span = lambda v: "%d" % v[0] if min(v) == max(v) else "%d-%d" % (min(v), max(v))
        tc.sort()
        tn.sort()
        print("threads during a session, %s: client %s, network process %s (%d bulk sessions)" % (
            b, span(tc), span(tn) if max(tn) else "not found", len(tc)))
PY
