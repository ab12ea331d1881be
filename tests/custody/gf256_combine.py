#!/usr/bin/python3
"""Rebuilds a secret from share files with Lagrange interpolation over
GF(2^8) (polynomial 0x11B), written independently of the C++ code.

Usage: gf256_combine.py SHARE_FILE... ; prints the secret as hex."""
import base64
import sys


def mul(a, b):
    p = 0
    while b:
        if b & 1:
            p ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return p


def inv(a):
    # Brute force is fine for 255 candidates and keeps this obviously right.
    for c in range(1, 256):
        if mul(a, c) == 1:
            return c
    raise ValueError("zero has no inverse")


def main(paths):
    shares = []
    for path in paths:
        with open(path, "rb") as f:
            shares.append(base64.b64decode(f.read(), validate=False))
    xs = [s[-1] for s in shares]
    secret = bytearray()
    for pos in range(len(shares[0]) - 1):
        acc = 0
        for i, share in enumerate(shares):
            num, den = 1, 1
            for j, xj in enumerate(xs):
                if j != i:
                    num = mul(num, xj)
                    den = mul(den, xs[i] ^ xj)
            acc ^= mul(share[pos], mul(num, inv(den)))
        secret.append(acc)
    print(secret.hex())


if __name__ == "__main__":
    main(sys.argv[1:])
