#!/usr/bin/env python3
"""Writes the PDF reader's seed corpus into tests/bill/corpus/ (checked in).

Standard library only. Valid documents are named ok_*.pdf; each bound of the
reader has one document named bound_*.pdf that must end with 99.
Run: /usr/bin/python3 tests/bill/make_corpus.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


class Writer:
    """Appends objects and remembers their offsets."""

    def __init__(self, data=b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"):
        self.data = bytearray(data)
        self.offsets = {}

    def obj(self, num, body, gen=0):
        self.offsets[(num, gen)] = len(self.data)
        self.data += b"%d %d obj\n" % (num, gen) + body + b"\nendobj\n"

    def stream_obj(self, num, dict_body, payload):
        self.obj(num, b"<< " + dict_body + b" /Length %d >>\nstream\n" % len(payload) + payload + b"\nendstream")

    def table(self, entries, trailer):
        """entries: list of (first, [(offset, gen, flag)]); returns the xref offset."""
        at = len(self.data)
        self.data += b"xref\n"
        for first, rows in entries:
            self.data += b"%d %d\n" % (first, len(rows))
            for off, gen, flag in rows:
                self.data += b"%010d %05d %s \n" % (off, gen, flag)
        self.data += b"trailer\n" + trailer + b"\n"
        return at

    def tail(self, at):
        self.data += b"startxref\n%d\n%%%%EOF\n" % at

    def classic_table(self, nums, trailer):
        rows = [(0, 65535, b"f")] + [(self.offsets[(n, 0)], 0, b"n") for n in range(1, max(nums) + 1)]
        at = self.table([(0, rows)], trailer)
        self.tail(at)


def png_up(rows, width):
    out = bytearray()
    prev = bytes(width)
    for r in rows:
        out.append(2)
        out += bytes((r[i] - prev[i]) & 0xFF for i in range(width))
        prev = r
    return bytes(out)


def xref_stream(w, num, entries, size, extra=b"", index=None, predictor=True, widths=(1, 2, 1)):
    """Writes a cross-reference stream object `num` listing `entries` {obj: (type, f2, f3)}."""
    at = len(w.data)
    entries = dict(entries)
    entries[num] = (1, at, 0)
    rows = []
    keys = sorted(entries) if index is None else [k for s, c in index for k in range(s, s + c)]
    for k in keys:
        t, f2, f3 = entries.get(k, (0, 0, 0))
        rows.append(t.to_bytes(widths[0], "big") + f2.to_bytes(widths[1], "big") + f3.to_bytes(widths[2], "big"))
    width = sum(widths)
    raw = png_up(rows, width) if predictor else b"".join(rows)
    payload = zlib.compress(raw)
    idx = index if index is not None else [(min(keys), len(keys))]
    d = b"/Type /XRef /Size %d /W [%d %d %d] /Index [%s] /Filter /FlateDecode" % (
        size, widths[0], widths[1], widths[2], b" ".join(b"%d %d" % p for p in idx))
    if predictor:
        d += b" /DecodeParms << /Predictor 12 /Columns %d >>" % width
    w.stream_obj(num, d + extra, payload)
    w.tail(at)
    return at


def object_stream(w, num, objs):
    """objs: list of (number, body bytes); returns {number: index}."""
    header = b""
    body = b""
    for n, b in objs:
        header += b"%d %d " % (n, len(body))
        body += b + b"\n"
    first = len(header)
    w.stream_obj(num, b"/Type /ObjStm /N %d /First %d /Filter /FlateDecode" % (len(objs), first),
                 zlib.compress(header + body))
    return {n: i for i, (n, _) in enumerate(objs)}


PAGES = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
PAGE = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"


def classic(catalog=b"<< /Type /Catalog /Pages 2 0 R >>", more=(), trailer_extra=b""):
    w = Writer()
    w.obj(1, catalog)
    w.obj(2, PAGES)
    w.obj(3, PAGE)
    for n, body in more:
        w.obj(n, body)
    size = 4 + len(more)
    w.classic_table(range(1, size), b"<< /Size %d /Root 1 0 R%s >>" % (size, trailer_extra))
    return w


def three_revisions():
    w = classic()
    first_xref = int(w.data.rsplit(b"startxref\n", 1)[1].split(b"\n")[0])
    # Revision 2: a new page dictionary for object 3 and a new object 4.
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>")
    w.obj(4, b"<< /Producer (second) >>")
    at2 = w.table([(3, [(w.offsets[(3, 0)], 0, b"n"), (w.offsets[(4, 0)], 0, b"n")])],
                  b"<< /Size 5 /Root 1 0 R /Prev %d >>" % first_xref)
    w.tail(at2)
    # Revision 3: object 4 again and object 5.
    w.obj(4, b"<< /Producer (third) >>")
    w.obj(5, b"<< /Title (three) >>")
    at3 = w.table([(4, [(w.offsets[(4, 0)], 0, b"n"), (w.offsets[(5, 0)], 0, b"n")])],
                  b"<< /Size 6 /Root 1 0 R /Info 5 0 R /Prev %d >>" % at2)
    w.tail(at3)
    return w


def with_objstm(catalog_in_stream=True):
    w = Writer()
    objs = [(2, PAGES), (3, PAGE)]
    if catalog_in_stream:
        objs.insert(0, (1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    else:
        w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    idx = object_stream(w, 4, objs)
    entries = {0: (0, 0, 255), 4: (1, w.offsets[(4, 0)], 0)}
    for n, i in idx.items():
        entries[n] = (2, 4, i)
    if not catalog_in_stream:
        entries[1] = (1, w.offsets[(1, 0)], 0)
    xref_stream(w, 5, entries, 6, extra=b" /Root 1 0 R")
    return w


def acroform(direct, sigflags):
    flags = b"" if sigflags is None else b" /SigFlags %d" % sigflags
    form = b"<< /Fields []%s >>" % flags
    if direct:
        return classic(catalog=b"<< /Type /Catalog /Pages 2 0 R /AcroForm %s >>" % form)
    return classic(catalog=b"<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>", more=[(4, form)])


def vantelle():
    return classic(more=[(4, b"<< /Type /Vantelle /Contents (ZGlnZXN0) >>")], trailer_extra=b" /Vantelle 4 0 R")


def with_trailer_value(value):
    return classic(trailer_extra=b" /Extra " + value)


def prev_loop(two):
    w = classic()
    # A table whose trailer names itself (or a second table that names the first).
    w.data = w.data.rsplit(b"xref\n", 1)[0]
    rows = [(0, 65535, b"f")] + [(w.offsets[(n, 0)], 0, b"n") for n in (1, 2, 3)]
    at = len(w.data)
    if not two:
        w.table([(0, rows)], b"<< /Size 4 /Root 1 0 R /Prev %010d >>" % at)
        w.tail(at)
        return w
    second = len(w.data)
    w.table([(0, rows)], b"<< /Size 4 /Root 1 0 R /Prev %010d >>" % 0)
    first = len(w.data)
    w.table([(1, rows[1:2])], b"<< /Size 4 /Root 1 0 R /Prev %010d >>" % second)
    w.data = w.data.replace(b"/Prev %010d" % 0, b"/Prev %010d" % first, 1)
    w.tail(first)
    return w


def xref_stream_custom(dict_extra, payload, data_prefix=b""):
    """A document whose only section is a hand-made cross-reference stream."""
    w = Writer()
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, PAGES)
    w.obj(3, PAGE)
    at = len(w.data)
    w.obj(4, b"<< /Type /XRef /Size 5 /Root 1 0 R " + dict_extra + b" >>\nstream\n" + payload + b"\nendstream")
    w.tail(at)
    return w


def inflate_cap():
    # About 300 KiB of deflate that inflates past 256 MiB.
    co = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    parts = [co.compress(chunk) for _ in range(300)]
    parts.append(co.flush())
    payload = b"".join(parts)
    return xref_stream_custom(b"/W [1 2 1] /Filter /FlateDecode /Length %d" % len(payload), payload)


def first_beyond():
    w = Writer()
    header = b"1 0 2 40 "
    body = b"<< /Type /Catalog /Pages 2 0 R >>\n" + PAGES + b"\n"
    w.stream_obj(4, b"/Type /ObjStm /N 2 /First 100000 /Filter /FlateDecode", zlib.compress(header + body))
    w.obj(3, PAGE)
    entries = {0: (0, 0, 255), 4: (1, w.offsets[(4, 0)], 0), 3: (1, w.offsets[(3, 0)], 0),
               1: (2, 4, 0), 2: (2, 4, 1)}
    xref_stream(w, 5, entries, 6, extra=b" /Root 1 0 R")
    return w


def main():
    os.makedirs(OUT, exist_ok=True)
    docs = {
        "ok_classic.pdf": classic(),
        "ok_three_revisions.pdf": three_revisions(),
        "ok_xref_stream_objstm.pdf": with_objstm(catalog_in_stream=False),
        "ok_catalog_in_objstm.pdf": with_objstm(catalog_in_stream=True),
        "ok_vantelle.pdf": vantelle(),
    }
    for direct in (True, False):
        for flags in (None, 1, 3):
            name = "ok_acroform_%s_%s.pdf" % ("direct" if direct else "indirect", "none" if flags is None else flags)
            docs[name] = acroform(direct, flags)
    bounds = {
        "bound_prev_self.pdf": prev_loop(False),
        "bound_prev_cycle.pdf": prev_loop(True),
        "bound_nested_arrays.pdf": with_trailer_value(b"[" * 100000),
        "bound_nested_dicts.pdf": with_trailer_value(b"<< /A " * 100000),
        "bound_length_huge.pdf": xref_stream_custom(b"/W [1 2 1] /Length 1099511627776", b"\x01\x00\x0f\x00"),
        "bound_w_999.pdf": xref_stream_custom(b"/W [9 9 9] /Length 27", bytes(27)),
        "bound_index_beyond.pdf": xref_stream_custom(b"/W [1 2 1] /Index [0 5000] /Length 8", bytes(8)),
        "bound_inflate_cap.pdf": inflate_cap(),
        "bound_first_beyond.pdf": first_beyond(),
        "bound_entries_bomb.pdf": xref_stream_custom(
            b"/W [1 1 0] /Index [0 8000000] /Filter /FlateDecode /Length %d"
            % len(zlib.compress(b"\x01\x01" * 8000000, 9)), zlib.compress(b"\x01\x01" * 8000000, 9)),
        "bound_columns_huge.pdf": xref_stream_custom(
            b"/W [1 2 1] /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 1099511627776 >> /Length %d"
            % len(zlib.compress(bytes(10))), zlib.compress(bytes(10))),
    }
    for name, w in list(docs.items()) + list(bounds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes(w.data))
    with open(os.path.join(OUT, "bound_five_bytes.pdf"), "wb") as f:
        f.write(b"%PDF-")


if __name__ == "__main__":
    main()
