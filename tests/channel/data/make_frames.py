#!/usr/bin/env python3
"""Writes frames.txt: wire frames built with Python's `cryptography` package,
independently of the C++ code, to pin the byte layouts.

Each line: kind key_hex seq plaintext_hex wire_hex
  record  - u32 BE length | u64 BE seq | ChaCha20-Poly1305(plaintext), AAD = the 8 seq bytes
  padded  - ChaCha20-Poly1305(plaintext) with no AAD (plaintext is the full P-byte block)
  legacy  - u16 BE sealed length | ChaCha20-Poly1305(plaintext), no AAD
The nonce is 4 zero bytes followed by the sequence number little-endian.
"""
import struct
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

C2S = bytes(range(32))
S2C = bytes(range(32, 64))


def nonce(seq):
    return b"\0\0\0\0" + struct.pack("<Q", seq)


def record(key, seq, pt):
    aad = struct.pack(">Q", seq)
    ct = ChaCha20Poly1305(key).encrypt(nonce(seq), pt, aad)
    return struct.pack(">I", 8 + len(ct)) + aad + ct


def padded(key, seq, payload, p):
    filler = bytes((i * 7 + 3) & 0xFF for i in range(p - 2 - len(payload)))
    pt = struct.pack(">H", len(payload)) + payload + filler
    return pt, ChaCha20Poly1305(key).encrypt(nonce(seq), pt, None)


def legacy(key, seq, payload):
    ct = ChaCha20Poly1305(key).encrypt(nonce(seq), payload, None)
    return struct.pack(">H", len(ct)) + ct


lines = []
for key, seq, pt in [(C2S, 1, b"hello"), (S2C, 1, b"Authentication successful!"),
                     (S2C, 0x0102030405060708, b"x")]:
    lines.append(("record", key, seq, pt, record(key, seq, pt)))
for key, seq, payload, p in [(S2C, 5, b"abc", 16), (S2C, 6, b"0123456789abcd", 16)]:
    pt, wire = padded(key, seq, payload, p)
    lines.append(("padded", key, seq, pt, wire))
for key, seq, payload in [(S2C, 5, b"xyz"), (C2S, 9, b"\x04")]:
    lines.append(("legacy", key, seq, payload, legacy(key, seq, payload)))

with open(__file__.replace("make_frames.py", "frames.txt"), "w") as f:
    for kind, key, seq, pt, wire in lines:
        f.write(f"{kind} {key.hex()} {seq} {pt.hex()} {wire.hex()}\n")
