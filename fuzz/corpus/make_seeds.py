#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (run from anywhere).

The channel targets read their input with FuzzedDataProvider: integers from
the end of the input, byte strings from the front. `Input` mirrors that so the
seeds start the fuzzers on well-formed exchanges."""
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))
S2C = bytes(range(0xA0, 0xC0))  # the targets' server-to-client key


class Input:
    def __init__(self):
        self.front = b""
        self.back = []  # integer bytes in the order they are consumed

    def integral(self, value, lo, hi):
        rng, off, out = hi - lo, 0, []
        value -= lo
        while off < 64 and (rng >> off) > 0:
            out.append(0)
            off += 8
        for i in range(len(out)):
            out[len(out) - 1 - i] = (value >> (8 * i)) & 0xFF
        self.back.extend(out)

    def chunk(self, kind, body):
        self.integral(kind, 0, 255)
        self.integral(len(body), 0, 1024)
        self.front += body

    def data(self):
        return self.front + bytes(reversed(self.back))


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data)


def records():
    for name, chunks in {
        "auth_and_negotiation": [
            (1 | 1 << 2, b"Authentication successful!"),
            (1 | 1 << 2, b"PROTOCOL_ACCEPTED:MURL/2.0-PQ-ONLY\nPADDING_ACCEPTED:PADDING 256"),
            (1 | 1 << 2, b"READY_FOR_SHELL"),
        ],
        "gap_then_replay": [(1 | 2 << 2, b"two"), (1 | 8 << 2, b"ten"), (1, b"replay")],
        "damaged_then_intact": [(1 | 1 << 2 | 0x80, b"damaged"), (1 | 1 << 2, b"intact")],
        "short_length": [(0, b"\x00\x00\x00\x07" + b"\x00" * 7)],
        "long_length": [(0, b"\x00\x10\x00\x01")],
    }.items():
        inp = Input()
        for kind, body in chunks:
            inp.chunk(kind, body)
        write("record_reader", name, inp.data())


def streams():
    def packet(payload):
        return struct.pack(">H", len(payload)) + payload

    cases = {
        "padded_64": (64, 32768, [(2, packet(b"hello")), (2, packet(b"x" * 62))]),
        "padded_long_field": (64, 32768, [(2, b"\x00\x3f" + b"y" * 62)]),
        "padded_small_buffer": (64, 16, [(2, packet(b"z" * 40))]),
        "padded_damaged_then_intact": (32, 32768, [(2 | 0x80, packet(b"bad")), (2, packet(b"ok"))]),
        "padded_cut": (64, 32768, [(2, packet(b"a")), (0, b"\x01" * 40)]),
        "legacy": (0, 32768, [(3, b"one"), (3, b"two\r\n"), (3, b"")]),
        "legacy_short_length": (0, 32768, [(0, b"\x00\x05abcde")]),
        "legacy_cut_body": (0, 32768, [(3, b"whole"), (0, b"\x00\x40abc")]),
        "padding_one": (1, 32768, [(2, b"")]),
    }
    for name, (padding, bufsize, chunks) in cases.items():
        inp = Input()
        inp.integral(padding, 0, 0xFFFF)
        inp.integral(bufsize, 1, 70000)
        for kind, body in chunks:
            inp.chunk(kind, body)
        write("stream_reader", name, inp.data())


def ready_waits():
    """The wait for a shell-signal record: a record, or the stream at once."""
    for name, (padding, chunks) in {
        "ready_record_then_stream": (0, [(1 | 1 << 2, b"READY_FOR_SHELL"), (3, b"hello")]),
        "legacy_stream_first": (0, [(3, b"first output"), (3, b"second")]),
        "padded_stream_first": (64, [(2, b"\x00\x05hello"), (2, b"\x00\x03bye")]),
        "other_record_then_raw": (0, [(1 | 1 << 2, b"notice"), (0, b"\x00\x11tail")]),
    }.items():
        inp = Input()
        inp.integral(1 if padding == 0 else 0, 0, 255)
        if padding:
            inp.integral(padding, 3, 300)
        inp.integral(4096, 1, 4096)
        for kind, body in chunks:
            inp.chunk(kind, body)
        write("ready_wait", name, inp.data())


def decrypt():
    aead = ChaCha20Poly1305(S2C)
    for seq, plain in ((1, b"Authentication successful!"), (7, b"")):
        head = struct.pack(">Q", seq)
        nonce = b"\x00" * 4 + struct.pack("<Q", seq)
        # The target sets the receive counter from the first byte: 0 here.
        write("record_decrypt", f"seq_{seq}", head + aead.encrypt(nonce, plain, head))
    write("record_decrypt", "short", b"\x00\x00\x00")


def texts():
    lines = {
        "mode_line": {
            "mode": b"SERVER_MODE:MURL/2.0-PQ-HYBRID\n\x00\x00\x00\x2a" + b"\x00" * 8,
            "empty_mode": b"SERVER_MODE:\r\n",
            "no_line_feed": b"SERVER_MODE:MURL",
            "wrong_prefix": b"HTTP/1.1 400 Bad Request\r\n\r\n",
            "connkey_offer": b"SERVER_MODE:MURL/2.0 CONNKEY=1:" + b"%064x\n" % 7,
            "connkey_answer": b"CONNKEY:" + b"%064x\n" % 9,
        },
        "connkey_v2": {
            "offer": b"CONNKEY=2:" + b"%064x" % 1 + b":" + b"%064x" % 2 + b":-",
            "offer_features": b"CONNKEY=2:" + b"%064x" % 1 + b":" + b"%064x" % 2 + b":ctrl,resume",
            "mode_line": b"SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=1:" + b"%064x" % 3
            + b" CONNKEY=2:" + b"%064x" % 1 + b":" + b"%064x" % 2 + b":a,b-2\n",
            "answer": b"CONNKEY2:" + b"%064x" % 4 + b":" + b"%064x" % 5 + b":-\n",
            "answer_crlf": b"CONNKEY2:" + b"%064x" % 4 + b":" + b"%064x" % 5 + b":ctrl\r\n",
            "duplicate": b"CONNKEY=2:" + b"%064x" % 1 + b":" + b"%064x" % 2 + b":x,x",
        },
        "connkey_v3": {
            "offer": b"CONNKEY=3:" + b"%064x" % 1 + b":ctrl,resume",
            "mode_line": b"SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=3:" + b"%064x" % 1 + b":-\n",
            "hybrid_line": b"CONNKEY3:" + b"%064x" % 4 + b":x25519-mlkem768:" + b"00" * 1216
            + b":ctrl\n",
            "mlkem_line_crlf": b"CONNKEY3:" + b"%064x" % 4 + b":mlkem768:" + b"00" * 1184
            + b":ctrl,resume:" + b"%032x" % 7 + b"\r\n",
            "server_line": b"CONNKEY3:" + b"00" * 1120 + b"\n",
        },
        "knock_reply": {
            "success": b"Authorization successful\n",
            "success_padded": b"  Authorization successful \r\n",
            "refused": b"Authorization failed\n",
            "case": b"authorization successful\n",
            "no_line_feed": b"Authorization successful",
            "second_line": b"wait\nAuthorization successful\n",
        },
        "negotiation": {
            "two_lines": b"PROTOCOL_ACCEPTED:MURL/2.0-PQ-ONLY\nPADDING_ACCEPTED:PADDING 256",
            "legacy_ready": b"PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL",
            "plain_size": b"PADDING_ACCEPTED:512\r\n",
            "space_size": b"PADDING_ACCEPTED: 512",
            "huge": b"PADDING_ACCEPTED:-9223372036854775808\nPADDING_ACCEPTED:99999999999999999999",
            "unicode_space": "\u00a0PROTOCOL_ACCEPTED:\u2003x\u2003\n".encode(),
        },
        "options": {
            "typical": b"-server-idx\x001234567\x00-user-idx=7\x00--padding=0x40\x00-no-knock\x00alice",
            "bools": b"-debug=false\x00-insecure=T\x00-force-tpm\x00--\x00-x",
            "secret": b"-secret=correct horse\x00--passphrase\x00p\x00-pqc\x00pq-only",
            "errors": b"-padding=1_000_\x00-user-idx\x00-0b102\x00-unknown",
            "help": b"-h",
            "missing_value": b"-ssh",
        },
        "line_endings": {
            "mixed": b"a\nb\r\nc\n\n",
            "leading": b"\nx",
            "crs": b"\r\r\n\n\r",
        },
    }
    for target, seeds in lines.items():
        for name, data in seeds.items():
            write(target, name, data)


def resume_lines():
    """The resume answer line, the resume frames, and scripts of ResumeState
    operations: each seed is read as all three."""
    line = (b"CONNKEY2:" + b"%064x" % 4 + b":" + b"%064x" % 5 + b":ctrl,resume:"
            + b"24bf946ff2ac8eda00583b949ae87d9b")
    write("resume_line", "answer", line + b"\n")
    write("resume_line", "answer_crlf", line + b"\r\n")
    write("resume_line", "answer_upper", line.upper() + b"\n")
    write("resume_line", "ack", b"\x07" + struct.pack(">Q", 65536))
    write("resume_line", "resume", b"\x08" + bytes(range(32)) + struct.pack(">Q", 70000))
    write("resume_line", "resumed", b"\x09" + struct.pack(">QQ", 1234, 4096))
    write("resume_line", "refused", b"\x0a")

    def near(inp, delta, anchor):  # a count near what was sent (0) or the oldest held (1)
        inp.integral(delta, -300, 300)
        inp.integral(anchor, 0, 2)

    scripts = {
        # Sent beyond the bound, acknowledged, resent from before the oldest
        # byte held and from beyond what was sent.
        "state_drop_resend": (64, [(0, 100), (2, (-60, 0)), (3, (-10, 1)), (3, (1, 0)),
                                   (2, (5, 0)), (3, (0, 0))]),
        # Queued within the bound, then the acknowledgement timing.
        "state_bounded_ack": (10, [(1, 6), (1, 6), (2, (-7, 0)), (1, 5), (4, 40000), (5, 0),
                                   (4, 1), (5, 499), (5, 1)]),
    }
    for name, (limit, steps) in scripts.items():
        inp = Input()
        inp.integral(limit, 0, 4096)
        for op, arg in steps:
            inp.integral(op, 0, 5)
            if op == 0:
                inp.integral(arg, 0, 6000)
            elif op == 1:
                inp.integral(arg, 0, 3000)
            elif op in (2, 3):
                near(inp, *arg)
            elif op == 4:
                inp.integral(arg, 0, 40000)
            else:
                inp.integral(arg, 0, 700)
        write("resume_line", name, inp.data())


if __name__ == "__main__":
    records()
    streams()
    ready_waits()
    decrypt()
    texts()
    resume_lines()
