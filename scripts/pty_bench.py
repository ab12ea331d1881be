#!/usr/bin/env python3
"""Runs a command on a fresh pseudo-terminal and times what a user would see.

  pty_bench.py launch ROUNDS -- CMD...   launch until the marker MKREADY shows
  pty_bench.py launch-ab ROUNDS -- CMD_A... --vs-- CMD_B...
                                         launch of A and of B, alternating round by round
  pty_bench.py bulk ROUNDS -- CMD...     rate between MKSTART and MKEND (stdout a pipe)
  pty_bench.py echo KEYS -- CMD...       one-keystroke echo round trips after MKREADY
  pty_bench.py resume ROUNDS HOST:PORT -- CMD...
                                         breaks of a relayed link, each timed until the
                                         client shows it reconnected (CMD names the relay
                                         as @RELAY@; its session echoes keystrokes)

Prompts ending in "(yes/no): " are answered "no", optional ones with Enter. Prints one line of figures.
"""
import os
import pty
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


def finish(pid, fd):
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
    os.waitpid(pid, 0)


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


def bulk(rounds, cmd):
    rates = []
    for _ in range(rounds):
        pid, fd, master = spawn_piped(cmd)
        try:
            rest, _ = read_until(fd, b"MKSTART", reply=master)
            t0 = time.monotonic()
            total = count_until(fd, b"MKEND", rest)
        except SystemExit as e:
            # The client's errors went to its terminal, not the pipe.
            raise SystemExit("%s; terminal: %r" % (e, drain(master)[-300:]))
        dt = time.monotonic() - t0
        rates.append(total / dt / 1e6)
        finish(pid, fd)
        os.close(master)
    print("bulk_MBps median=%.1f min=%.1f max=%.1f" % (statistics.median(rates), min(rates), max(rates)))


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
    {"launch": launch, "launch-ab": launch_ab, "bulk": bulk, "echo": echo}[mode](n, cmd)


if __name__ == "__main__":
    main()
