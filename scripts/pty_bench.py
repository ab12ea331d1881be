#!/usr/bin/env python3
"""Runs a command on a fresh pseudo-terminal and times what a user would see.

  pty_bench.py launch ROUNDS -- CMD...   launch until the marker MKREADY shows
  pty_bench.py launch-ab ROUNDS -- CMD_A... --vs-- CMD_B...
                                         launch of A and of B, alternating round by round
  pty_bench.py bulk ROUNDS [--server PID] -- CMD...
                                         rate between MKSTART and MKEND (stdout a pipe), and
                                         the CPU seconds per GiB of the session (see bulk())
  pty_bench.py echo KEYS -- CMD...       one-keystroke echo round trips after MKREADY
  pty_bench.py resume ROUNDS HOST:PORT -- CMD...
                                         breaks of a relayed link, each timed until the
                                         client shows it reconnected (CMD names the relay
                                         as @RELAY@; its session echoes keystrokes)

Prompts ending in "(yes/no): " are answered "no", optional ones with Enter. Prints one line of figures.
"""
import os
import pty
import pwd
import resource
import select
import socket
import struct
import threading
import statistics
import sys
import time

TIMEOUT = 120.0


def spawn_piped(cmd):
    """Standard input and error on a new pty (so the client sees a terminal),
    standard output into a pipe: the bytes skip the local pty's line
    discipline and the harness reads them in large pieces."""
    master, slave = os.openpty()
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        import fcntl
        import termios
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        os.dup2(slave, 0)
        os.dup2(wr, 1)
        os.dup2(slave, 2)
        for fd in (master, slave, rd, wr):
            os.close(fd)
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    os.close(slave)
    os.close(wr)
    return pid, rd, master


def spawn(cmd):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    return pid, fd


def read_until(fd, marker, buf=b"", reply=None):
    """Reads until marker appears; returns (bytes after marker, total read)."""
    deadline = time.monotonic() + TIMEOUT
    total = 0
    while marker not in buf:
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for %r; tail: %r" % (marker, buf[-300:]))
        r, _, _ = select.select([fd], [], [], 1.0)
        if not r:
            continue
        try:
            chunk = os.read(fd, 1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            raise SystemExit("command ended before %r; tail: %r" % (marker, buf[-300:]))
        total += len(chunk)
        buf += chunk
        if b"(yes/no): " in buf:
            os.write(reply or fd, b"no\r")
            buf = buf.replace(b"(yes/no): ", b"")
        if b"press Enter to skip): " in buf:
            os.write(reply or fd, b"\r")
            buf = buf.replace(b"press Enter to skip): ", b"")
        if len(buf) > 4096 and marker not in buf:
            buf = buf[-64:]
    return buf[buf.index(marker) + len(marker):], total


def drain(fd):
    """What a pty master holds now, without waiting for more."""
    out = b""
    try:
        while select.select([fd], [], [], 0.2)[0]:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    return out


def finish(pid, fd, wait=0.0):
    """Ends the command and reaps it; returns its rusage (its own CPU and
    that of the children it reaped). With WAIT, the command first has that
    many seconds to end on its own (script, killed, leaves its child
    unreaped: the child's time would be lost)."""
    deadline = time.monotonic() + wait
    try:
        while time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0] and not os.read(fd, 1 << 16):
                break
    except OSError:
        pass
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        pass
    try:
        while os.read(fd, 1 << 16):
            pass
    except OSError:
        pass
    os.close(fd)
    return os.wait4(pid, 0)[2]


def launch(rounds, cmd):
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        pid, fd = spawn(cmd)
        read_until(fd, b"MKREADY")
        times.append(time.monotonic() - t0)
        finish(pid, fd)
    print("launch_s median=%.3f min=%.3f max=%.3f" % (statistics.median(times), min(times), max(times)))


def launch_once(cmd):
    t0 = time.monotonic()
    pid, fd = spawn(cmd)
    read_until(fd, b"MKREADY")
    took = time.monotonic() - t0
    finish(pid, fd)
    return took


def launch_ab(rounds, cmd):
    # Alternating, so that a slower stretch of the machine costs both alike.
    split = cmd.index("--vs--")
    a, b = cmd[:split], cmd[split + 1:]
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(launch_once(a))
        tb.append(launch_once(b))
    diff = statistics.median(y - x for x, y in zip(ta, tb)) * 1000
    print("launch_s A median=%.4f B median=%.4f; B-A per round: median=%+.1f ms" % (
        statistics.median(ta), statistics.median(tb), diff))


def count_until(fd, marker, head):
    """Reads until marker appears and counts the bytes read: into one buffer
    allocated once, looking for the marker only where a read ended, so that
    the harness spends as little of the machine as it can on bytes it does
    not keep (a fresh 1 MiB object a read cost a third of both cores)."""
    deadline = time.monotonic() + TIMEOUT
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    tail = bytes(head[-64:])
    total = len(head)
    while marker not in tail:
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for %r; tail: %r" % (marker, tail))
        if not select.select([fd], [], [], 1.0)[0]:
            continue
        try:
            n = os.readv(fd, [view])
        except OSError:
            n = 0
        if n == 0:
            raise SystemExit("command ended before %r; tail: %r" % (marker, tail))
        total += n
        tail = tail[-len(marker):] + bytes(view[max(0, n - 64):n])
    return total


TICK = os.sysconf("SC_CLK_TCK")
GIB = float(1 << 30)


def proc_stat(pid):
    """(ppid, own CPU seconds, CPU seconds of the reaped children) of a
    process, or None once it is gone (reaped)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The name (field 2) may hold spaces and parentheses: split after it.
    fields = data[data.rindex(b")") + 2:].split()
    ticks = [int(v) for v in fields[11:15]]  # utime stime cutime cstime
    return int(fields[1]), (ticks[0] + ticks[1]) / TICK, (ticks[2] + ticks[3]) / TICK


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def descendants(root):
    """Every live process under root: {pid: parent pid}."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st:
                parent[int(entry)] = st[0]
    out, todo = {}, [root]
    while todo:
        p = todo.pop()
        for c, pp in parent.items():
            if pp == p and c not in out:
                out[c] = p
                todo.append(c)
    return out


def proc_uid(pid):
    for line in read_proc(pid, "status").splitlines():
        if line.startswith(b"Uid:"):
            return int(line.split()[1])
    return None


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class ServerSession:
    """The processes of one session on a server whose listener is SERVER
    (a murl-server or an sshd): the listener's child under which the
    session's command runs (its session root: murl's session monitor, or
    sshd's per-connection process) and, for murl, its network process.

    The server's CPU of the session is counted from the listener's
    /proc/PID/stat: its own time and its reaped children's (utime + stime +
    cutime + cstime), read before the session and again once the session
    root is gone, that is reaped by the listener. Each process of the
    session is reaped by its parent (the monitor waits for the network
    process and the shell, sshd likewise), so its time has reached the
    listener's children's time by then. A murl listener keeps one monitor
    started ahead: the one that carries a session was started during the
    previous one, so each session counts exactly one monitor's whole life,
    and the one started during it is counted with the next."""

    MARKER = b'MK""END'

    def __init__(self, server):
        self.server = server
        st = proc_stat(server)
        if st is None:
            raise SystemExit("no server process %d" % server)
        self.before = st[1] + st[2]
        self.root = None
        self.network = None

    def find(self):
        """Finds the session's processes (while the command runs); returns
        the network process's thread count, 0 where there is none."""
        tree = descendants(self.server)
        for pid in tree:
            if self.MARKER not in read_proc(pid, "cmdline"):
                continue
            chain = [pid]
            while tree.get(chain[-1], self.server) != self.server:
                chain.append(tree[chain[-1]])
            self.root = chain[-1]
            # The network process names itself; failing that, it is the one
            # process of the session that runs as the unprivileged account.
            under = [p for p in tree if self._under(p, tree)]
            named = [p for p in under if read_proc(p, "comm").strip() == b"murl-network"]
            try:
                nobody = pwd.getpwnam("nobody").pw_uid
            except KeyError:
                nobody = None
            unprivileged = [p for p in under if proc_uid(p) == nobody]
            if named or len(unprivileged) == 1:
                self.network = (named or unprivileged)[0]
            break
        return self.threads()

    def threads(self):
        return threads(self.network) if self.network else 0

    def _under(self, pid, tree):
        while pid in tree:
            if pid == self.root:
                return True
            pid = tree[pid]
        return False

    def cpu(self, timeout=30.0):
        """The server's CPU seconds of the session, once it has ended; None
        when its processes were not found or did not end in time."""
        if self.root is None:
            return None
        deadline = time.monotonic() + timeout
        while proc_stat(self.root) is not None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        st = proc_stat(self.server)
        return None if st is None else st[1] + st[2] - self.before


def bulk_once(cmd, server):
    """One session: (bytes, seconds, figures). The CPU figures are seconds
    of the whole session (start, key exchange and end included):
    cpu_client: the command's own and its reaped children's (wait4);
    cpu_harness: this process's own, while it ran the session;
    cpu_server: with --server, all the server's processes of the session
    (ServerSession); without, the command's reaped children, the command's
    own time (from /proc when the bytes had passed) being cpu_client, for
    a command that relays its child's output (script)."""
    session = ServerSession(server) if server else None
    self0 = resource.getrusage(resource.RUSAGE_SELF)
    pid, fd, master = spawn_piped(cmd)
    try:
        rest, _ = read_until(fd, b"MKSTART", reply=master)
        # What the search of /proc costs this process is not the session's.
        f0 = resource.getrusage(resource.RUSAGE_SELF)
        tc = threads(pid)
        tn = session.find() if session else 0
        f1 = resource.getrusage(resource.RUSAGE_SELF)
        search = (f1.ru_utime + f1.ru_stime) - (f0.ru_utime + f0.ru_stime)
        t0 = time.monotonic()
        total = count_until(fd, b"MKEND", rest)
    except SystemExit as e:
        # The client's errors went to its terminal, not the pipe.
        raise SystemExit("%s; terminal: %r" % (e, drain(master)[-300:]))
    dt = time.monotonic() - t0
    # Threads once more, at the end of the bytes: the larger count stands.
    tc = max(tc, threads(pid))
    tn = max(tn, session.threads() if session else 0)
    own = proc_stat(pid)
    ru = finish(pid, fd, 0.0 if session else 30.0)
    os.close(master)
    self1 = resource.getrusage(resource.RUSAGE_SELF)
    harness = (self1.ru_utime + self1.ru_stime) - (self0.ru_utime + self0.ru_stime) - search
    client = ru.ru_utime + ru.ru_stime
    if session:
        srv = session.cpu()
    else:
        srv = client - own[1] if own else None
        client = own[1] if own else client
    fig = {"cpu_client": client, "cpu_harness": harness, "cpu_server": srv,
           "threads_client": tc, "threads_network": tn}
    return total, dt, fig


def bulk(rounds, cmd, server=None):
    rates, figs = [], []
    for _ in range(rounds):
        total, dt, fig = bulk_once(cmd, server)
        rates.append(total / dt / 1e6)
        figs.append({k: (v / (total / GIB) if k.startswith("cpu") and v is not None else v)
                     for k, v in fig.items()})
    extra = ""
    for k in ("cpu_client", "cpu_harness", "cpu_server"):
        vals = [f[k] for f in figs if f[k] is not None]
        extra += " %s_s_per_GiB=%s" % (k[4:], "%.2f" % statistics.median(vals) if vals else "nan")
    for k in ("threads_client", "threads_network"):
        extra += " %s=%d" % (k, max(f[k] for f in figs))
    print("bulk_MBps median=%.1f min=%.1f max=%.1f%s" % (
        statistics.median(rates), min(rates), max(rates), extra))


def echo(keys, cmd):
    pid, fd = spawn(cmd)
    read_until(fd, b"MKREADY")
    time.sleep(0.3)  # let the remote cat start reading
    while select.select([fd], [], [], 0.2)[0]:
        os.read(fd, 1 << 16)
    rtts = []
    for i in range(keys):
        key = b"abcdefghij"[i % 10 : i % 10 + 1]
        t0 = time.monotonic()
        os.write(fd, key)
        got = b""
        while key not in got:
            r, _, _ = select.select([fd], [], [], TIMEOUT)
            if not r:
                raise SystemExit("no echo")
            got += os.read(fd, 4096)
        rtts.append((time.monotonic() - t0) * 1e6)
    finish(pid, fd)
    print("echo_us median=%.0f p10=%.0f p90=%.0f" % (statistics.median(rtts),
          sorted(rtts)[len(rtts) // 10], sorted(rtts)[len(rtts) * 9 // 10]))


class Relay:
    """A TCP relay on loopback to TARGET that can break every link it
    carries at once (an abortive close: both ends get a reset) while it goes
    on accepting: a network that drops and is back straight away."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.wake_r, self.wake_w = os.pipe()
        self.dropped = threading.Event()
        self.drop_time = 0.0
        self.accepted = 0
        threading.Thread(target=self.run, daemon=True).start()

    def drop(self):
        """Breaks every link; returns the moment it did."""
        self.dropped.clear()
        os.write(self.wake_w, b"x")
        self.dropped.wait()
        return self.drop_time

    def run(self):
        peer = {}  # socket -> the socket at the other end of its link
        while True:
            r, _, _ = select.select([self.listener, self.wake_r] + list(peer), [], [])
            if self.wake_r in r:
                os.read(self.wake_r, 64)
                self.drop_time = time.monotonic()
                for s in peer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                peer.clear()
                self.dropped.set()
                continue
            if self.listener in r:
                a, _ = self.listener.accept()
                try:
                    b = socket.create_connection(self.target)
                except OSError:
                    a.close()
                else:
                    for s in (a, b):
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    peer[a], peer[b] = b, a
                    self.accepted += 1
            for s in r:
                if s not in peer:
                    continue
                try:
                    data = s.recv(1 << 16)
                    if data:
                        peer[s].sendall(data)
                        continue
                except OSError:
                    pass
                # One end closed: the link ends at both ends.
                other = peer.pop(s)
                peer.pop(other, None)
                s.close()
                other.close()


def resume(rounds, target, cmd):
    relay = Relay(target)
    cmd = [arg.replace("@RELAY@", relay.address) for arg in cmd]
    pid, fd = spawn(cmd)
    read_until(fd, b"MKREADY")
    times = []
    for i in range(rounds):
        # A round trip first: the session is up and both ends are reading.
        token = b"rt%dx" % i
        os.write(fd, token)
        read_until(fd, token)
        time.sleep(0.5)
        t0 = relay.drop()
        read_until(fd, "\u2713 Reconnected".encode())
        times.append(time.monotonic() - t0)
    # The session goes on after the last break: a round trip through it.
    os.write(fd, b"lastx")
    read_until(fd, b"lastx")
    finish(pid, fd)
    print("resume_s median=%.3f min=%.3f max=%.3f (%d breaks, %d connections)" % (
        statistics.median(times), min(times), max(times), rounds, relay.accepted))


def main():
    mode, n = sys.argv[1], int(sys.argv[2])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    if mode == "resume":
        resume(n, sys.argv[3], cmd)
        return
    opts = sys.argv[3:sys.argv.index("--")]
    if mode == "bulk":
        server = int(opts[opts.index("--server") + 1]) if "--server" in opts else None
        bulk(n, cmd, server)
        return
    {"launch": launch, "launch-ab": launch_ab, "echo": echo}[mode](n, cmd)


if __name__ == "__main__":
    main()
