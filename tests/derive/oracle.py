#!/usr/bin/python3
"""Independent computation of the derivation vectors pinned in
data/derivation_vectors.json.

Written from the algorithm description alone, with Python's hashlib, hmac and
unicodedata, python3-argon2 and python3-cryptography; it shares no code with
the C++ implementation. Regenerate with:

    /usr/bin/python3 tests/derive/oracle.py > tests/derive/data/derivation_vectors.json

It takes a minute: every master mnemonic is an Argon2id run over 256 MiB.
"""

import hashlib
import hmac
import json
import os
import struct
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

SALT_LABEL = "ORB37-MNEMONIC-SALT-LABEL"
BASE_CONTEXT = "ORB37-BASE-IDENTITY"
SALT_INFO = b"ORB37-SALT-DERIVATION"
WORD_INFO = b"ORB37-WORD-DERIVATION"


def load(name):
    with open(os.path.join(ROOT, "data", "wordlists", name + ".txt"), "rb") as f:
        return f.read().decode("ascii").split()


FIRST = load("firstname")
LAST = load("lastname")
FP = load("fingerprint")
assert (len(FIRST), len(LAST), len(FP)) == (9000, 9000, 2048)


def nfkd(s):
    return unicodedata.normalize("NFKD", s)


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def argon2id(password, salt, passes, mem_kib, lanes=4, tag=64):
    return hash_secret_raw(password, salt, time_cost=passes, memory_cost=mem_kib,
                           parallelism=lanes, hash_len=tag, type=Type.ID, version=19)


def salt_text(secret, passphrase, count, iterations, context):
    return "|".join([SALT_LABEL, nfkd(secret), str(count), context, nfkd(passphrase),
                     str(iterations)])


def derivation_salt(secret, passphrase, count, iterations, context):
    return hkdf(salt_text(secret, passphrase, count, iterations, context).encode("utf-8"),
                None, SALT_INFO, 32)


def stretch(key, iterations):
    for i in range(iterations):
        key = hashlib.sha256(key + struct.pack(">I", i)).digest()[:min(len(key), 32)]
    return key


def words_from_entropy(entropy, count):
    out = []
    for i in range(count):
        v = struct.unpack(">I", entropy[4 * i:4 * i + 4])[0]
        m = (i * 2654435761) % (1 << 32)
        out.append(FP[(v ^ m) % len(FP)])
    return out


def mnemonic(secret, passphrase, count=9, iterations=0, context=BASE_CONTEXT):
    salt = derivation_salt(secret, passphrase, count, iterations, context)
    password = (nfkd(secret) + nfkd(passphrase)).encode("utf-8")
    key = stretch(argon2id(password, salt, 8, 262144), iterations)
    entropy = hkdf(key, salt, WORD_INFO, 4 * count)
    return " ".join(words_from_entropy(entropy, count))


def identity(words, index):
    d = hashlib.sha3_512((" ".join(words) + "|" + str(index)).encode("utf-8")).digest()
    b = [struct.unpack(">H", d[2 * i:2 * i + 2])[0] for i in range(10)]
    if index < 1000:
        first, last = FIRST[b[0] % 9000], LAST[b[1] % 9000]
        f = [FP[b[i] % 2048] for i in range(2, 7)]
        return {"first_name": first, "last_name": last, "full_name": first + "." + last,
                "user_identity": "%s.%s:%s-%s.wexa" % (first.lower(), last.lower(), f[0], f[1]),
                "fingerprint": "-".join(f[:2]), "full_fp": "-".join(f)}
    w = [FP[b[i] % 2048] for i in range(4)]
    g = [FP[b[i] % 2048] for i in range(4, 10)]
    return {"first_name": w[0] + "-" + w[1], "last_name": w[2] + "-" + w[3],
            "full_name": w[0] + "-" + w[1] + "." + w[2] + "-" + w[3],
            "user_identity": "%s-%s.%s-%s.wexa" % tuple(w),
            "fingerprint": "-".join(g[:4]), "full_fp": "-".join(g)}


def credentials(words, server, user):
    password = " ".join(words).encode("utf-8")
    k = argon2id(password, ("murl-knock-s:%07d:user:%03d" % (server, user)).encode(), 1, 65536)
    knock = [FP[struct.unpack(">I", hashlib.sha3_512(k + str(i).encode()).digest()[:4])[0] % 2048]
             for i in range(12)]
    p = argon2id(password, ("murl-pepper-s:%07d" % server).encode(), 1, 65536)
    pepper = hashlib.sha3_512(p + ("murl-pepper-x:%d" % server).encode()).digest()[:32]
    s = argon2id(password, ("murl-session:%07d-%03d" % (server, user)).encode(), 1, 65536)
    return {"knock_words": knock, "pepper": pepper.hex(),
            "knock_hash_empty": hmac.new(pepper, b"", hashlib.sha256).hexdigest(),
            "knock_hash_first": hmac.new(pepper, knock[0].encode(), hashlib.sha256).hexdigest(),
            "client_to_server": s[:32].hex(), "server_to_client": s[32:].hex()}


def main():
    out = {}

    # Salt texts and salts: cheap, so several shapes of input.
    salt_cases = [
        ("s3cret-words", "", 9, 0, BASE_CONTEXT),
        ("abcdefgh", "ij", 9, 0, BASE_CONTEXT),
        ("abcdefghi", "j", 9, 0, BASE_CONTEXT),
        ("Cre\u0300me bru\u0302le\u0301e", "\u00fcber", 9, 0, BASE_CONTEXT),
        ("\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", "x", 12, 3, "OTHER-CONTEXT"),
    ]
    out["salts"] = [{"secret": s, "passphrase": p, "word_count": c, "iterations": i,
                     "context": ctx, "salt_text": salt_text(s, p, c, i, ctx),
                     "salt": derivation_salt(s, p, c, i, ctx).hex()}
                    for s, p, c, i, ctx in salt_cases]

    key = hashlib.sha512(b"stretch me").digest()
    out["stretch"] = [{"key": key.hex(), "iterations": n, "result": stretch(key, n).hex()}
                      for n in (0, 1, 2, 5)]

    entropy = hashlib.sha512(b"entropy").digest()
    out["words"] = [{"entropy": entropy[:4 * n].hex(), "count": n,
                     "words": words_from_entropy(entropy, n)} for n in (1, 9, 16)]
    out["words"].append({"entropy": "ffffffff" * 3, "count": 3,
                         "words": words_from_entropy(b"\xff" * 12, 3)})

    # Master mnemonics: each one is an Argon2id run over 256 MiB.
    mnemonic_cases = [
        ("s3cret-words", "", 9, 0, BASE_CONTEXT),
        # precomposed accents; the test also feeds the decomposed form
        ("Cr\u00e8me br\u00fbl\u00e9e!", "\u00fcber", 9, 0, BASE_CONTEXT),
        # full-width digits: valid as typed, ASCII digits after NFKD
        ("\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", "", 9, 0, BASE_CONTEXT),
        ("correct horse battery", "staple", 12, 2, "ORB37-TEST-CONTEXT"),
    ]
    out["mnemonics"] = [{"secret": s, "passphrase": p, "word_count": c, "iterations": i,
                         "context": ctx, "mnemonic": mnemonic(s, p, c, i, ctx)}
                        for s, p, c, i, ctx in mnemonic_cases]

    words = out["mnemonics"][0]["mnemonic"].split()
    capitalised = [words[0].capitalize()] + words[1:]
    out["identities"] = [dict(identity(w, n), words=w, index=n)
                         for w, n in ((words, 1), (words, 999), (words, 1000), (words, 9999999),
                                      (words, 0), (words, -7), (capitalised, 1))]

    out["credentials"] = [dict(credentials(words, s, u), words=words, server_index=s, user_index=u)
                          for s, u in ((1000, 1), (1000, 2), (1001, 1))]

    json.dump(out, sys.stdout, indent=1, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
