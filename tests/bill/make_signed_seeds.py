#!/usr/bin/env python3
"""Writes the signed seeds of the reader's corpus (checked in) with vlcli:
a valid signed document and four damaged ones.
Run: /usr/bin/python3 tests/bill/make_signed_seeds.py build/asan/bin/vlcli
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def main(vlcli):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "signed.pdf")
        subprocess.run([vlcli, "compose", os.path.join(OUT, "ok_classic.pdf"), out, "friend@example.org",
                        "https://provider.example/"], check=True, stdout=subprocess.DEVNULL)
        data = open(out, "rb").read()
    head = data.index(b"/Contents (") + len(b"/Contents (")
    tail = data.index(b")", head)
    page = data.index(b"[0 0 200 200]") + 5
    seeds = {
        "ok_signed_valid.pdf": data,
        # One byte of the page box changed: reads, does not verify.
        "ok_signed_flipped.pdf": data[:page] + bytes([data[page] ^ 1]) + data[page + 1:],
        # The digest shortened by ten characters: the offsets after it are off.
        "signed_digest_cut.pdf": data[:tail - 10] + data[tail:],
        "ok_signed_other_type.pdf": data.replace(b"/Type /Vantelle", b"/Type /Vantelx_", 1),
        "ok_signed_empty_contents.pdf": data[:head] + b")" + b" " * (tail - head) + data[tail + 1:],
    }
    for name, body in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main(sys.argv[1])
