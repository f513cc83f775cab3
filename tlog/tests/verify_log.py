#!/usr/bin/env python3
"""An independent verifier of what the log writes, with Python's standard
library and the cryptography package only: the verifier key, the signed
checkpoints, every entry's proof file and a consistency proof, each checked
by the algorithms of RFC 9162 and the C2SP formats written here again.

    verify_log.py FIXTURE-PROGRAM

runs the program into a temporary folder and checks its output; exit 0 when
everything verifies and every tampered copy is refused.

    verify_log.py --proof FILE.tlog-proof VKEY ORIGIN SIGNED-BYTES-SHA256

checks one proof as a release gate would: exit 0 (printing the index) when
it verifies and its entry names that digest, 1 otherwise."""

import base64
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


class Refused(Exception):
    pass


def sha256(data):
    return hashlib.sha256(data).digest()


def leaf(entry):
    return sha256(b"\x00" + entry)


def node(left, right):
    return sha256(b"\x01" + left + right)


def split_point(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    if not leaves:
        return sha256(b"")
    if len(leaves) == 1:
        return leaf(leaves[0])
    k = split_point(len(leaves))
    return node(mth(leaves[:k]), mth(leaves[k:]))


def path(m, leaves):
    if len(leaves) <= 1:
        return []
    k = split_point(len(leaves))
    if m < k:
        return path(m, leaves[:k]) + [mth(leaves[k:])]
    return path(m - k, leaves[k:]) + [mth(leaves[:k])]


def subproof(m, leaves, b):
    n = len(leaves)
    if m == n:
        return [] if b else [mth(leaves)]
    k = split_point(n)
    if m <= k:
        return subproof(m, leaves[:k], b) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def verify_inclusion(leaf_hash, index, size, proof, root):
    """RFC 9162 section 2.1.3.2."""
    if index >= size:
        raise Refused("index beyond the tree")
    fn, sn, r = index, size - 1, leaf_hash
    for p in proof:
        if sn == 0:
            raise Refused("inclusion path too long")
        if fn & 1 or fn == sn:
            r = node(p, r)
            if not fn & 1:
                while not fn & 1 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            r = node(r, p)
        fn >>= 1
        sn >>= 1
    if sn != 0 or r != root:
        raise Refused("inclusion path does not lead to the root")


def verify_consistency(first, second, first_hash, second_hash, proof):
    """RFC 9162 section 2.1.4.2, for 0 < first < second."""
    if not proof:
        raise Refused("empty consistency proof")
    if first & (first - 1) == 0:
        proof = [first_hash] + proof
    fn, sn = first - 1, second - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            raise Refused("consistency proof too long")
        if fn & 1 or fn == sn:
            fr = node(c, fr)
            sr = node(c, sr)
            if not fn & 1:
                while not fn & 1 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            sr = node(sr, c)
        fn >>= 1
        sn >>= 1
    if fr != first_hash or sr != second_hash or sn != 0:
        raise Refused("consistency proof does not hold")


def parse_vkey(text):
    name, key_id, key = text.strip().split("+", 2)
    raw = base64.b64decode(key, validate=True)
    if raw[0] != 1 or len(raw) != 33:
        raise Refused("not an Ed25519 verifier key")
    expected = sha256(name.encode() + b"\n" + raw)[:4]
    if bytes.fromhex(key_id) != expected:
        raise Refused("key ID does not match")
    return name, expected, Ed25519PublicKey.from_public_bytes(raw[1:])


def verify_checkpoint(note, vkey, origin):
    """c2sp.org/signed-note and c2sp.org/tlog-checkpoint."""
    name, key_id, public_key = vkey
    text = note.decode("utf-8")
    if not text.endswith("\n"):
        raise Refused("note does not end in a newline")
    cut = text.rindex("\n\n")
    body, signatures = text[: cut + 1], text[cut + 2 :]
    good = 0
    for line in signatures.splitlines():
        if not line.startswith("\u2014 "):
            raise Refused("not a signature line")
        signer, signature = line[2:].split(" ")
        raw = base64.b64decode(signature, validate=True)
        if signer != name or raw[:4] != key_id:
            continue
        try:
            public_key.verify(raw[4:], body.encode())
        except InvalidSignature:
            raise Refused("bad signature") from None
        good += 1
    if good == 0:
        raise Refused("no signature of the log key")
    lines = body.split("\n")[:-1]
    if lines[0] != origin:
        raise Refused("another origin")
    if str(int(lines[1])) != lines[1]:
        raise Refused("size not canonical")
    return int(lines[1]), base64.b64decode(lines[2], validate=True)


def verify_proof(text, vkey, origin):
    """c2sp.org/tlog-proof@v1; returns the entry and its index."""
    head, _, note = text.partition(b"\n\n")
    lines = head.decode().split("\n")
    if lines[0] != "c2sp.org/tlog-proof@v1":
        raise Refused("not a proof")
    at = 1
    extra = None
    if lines[at].startswith("extra "):
        extra = base64.b64decode(lines[at][6:], validate=True)
        at += 1
    if not lines[at].startswith("index "):
        raise Refused("no index")
    index = int(lines[at][6:])
    hashes = [base64.b64decode(h, validate=True) for h in lines[at + 1 :]]
    size, root = verify_checkpoint(note, vkey, origin)
    verify_inclusion(leaf(extra), index, size, hashes, root)
    return extra, index, hashes


def main():
    failures = []

    def expect_refused(what, check):
        try:
            check()
        except Refused:
            return
        failures.append("accepted " + what)

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp)
        subprocess.run([sys.argv[1], tmp], check=True)
        vkey = parse_vkey((out / "vkey").read_text())
        origin = (out / "origin").read_text().strip()
        entries = (out / "entries").read_bytes().split(b"\n")[:-1]
        if len(entries) != 37:
            failures.append("expected 37 entries, got %d" % len(entries))
        for entry in entries:
            if any(c < 0x20 or c > 0x7E for c in entry):
                failures.append("an entry is not printable ASCII")
        roots = {}
        for size in (13, 37):
            note = (out / ("checkpoint-%d" % size)).read_bytes()
            got_size, root = verify_checkpoint(note, vkey, origin)
            if got_size != size or root != mth(entries[:size]):
                failures.append("checkpoint %d does not match the entries" % size)
            roots[size] = root
        for i in range(37):
            text = (out / ("proof-%d.tlog-proof" % i)).read_bytes()
            extra, index, hashes = verify_proof(text, vkey, origin)
            if extra != entries[i] or index != i or hashes != path(i, entries):
                failures.append("proof %d is not the entry's RFC 9162 path" % i)
        consistency = [
            base64.b64decode(line, validate=True)
            for line in (out / "consistency-13-37").read_text().splitlines()
        ]
        if consistency != subproof(13, entries, True):
            failures.append("the consistency proof is not RFC 9162's PROOF(13, D[37])")
        verify_consistency(13, 37, roots[13], roots[37], consistency)

        # Tampered copies are refused by this verifier too.
        good = (out / "proof-5.tlog-proof").read_bytes()
        lines = good.split(b"\n")
        changed_path = lines[:]
        changed_path[3] = base64.b64encode(bytes(32))
        expect_refused("a changed path", lambda: verify_proof(b"\n".join(changed_path), vkey, origin))
        changed_entry = lines[:]
        changed_entry[1] = b"extra " + base64.b64encode(entries[6])
        expect_refused("another entry", lambda: verify_proof(b"\n".join(changed_entry), vkey, origin))
        note = (out / "checkpoint-37").read_bytes()
        expect_refused("a changed size", lambda: verify_checkpoint(note.replace(b"\n37\n", b"\n38\n"), vkey, origin))
        expect_refused("another origin", lambda: verify_checkpoint(note, vkey, "other.example/log"))
        expect_refused(
            "a changed consistency proof",
            lambda: verify_consistency(13, 37, roots[13], roots[37], consistency[:-1] + [bytes(32)]),
        )

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("the independent verifier accepts the log's checkpoints and proofs")
    return 1 if failures else 0


def check_one_proof(proof, vkey_text, origin, digest):
    try:
        extra, index, _ = verify_proof(Path(proof).read_bytes(), parse_vkey(vkey_text), origin)
    except Refused as refused:
        print("FAIL:", refused)
        return 1
    fields = dict(f.split("=", 1) for f in extra.decode("ascii").split(" ")[2:])
    if fields.get("data") != digest:
        print("FAIL: the entry names other data")
        return 1
    print("index", index)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--proof":
        sys.exit(check_one_proof(*sys.argv[2:]))
    sys.exit(main())
