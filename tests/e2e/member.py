#!/usr/bin/python3
"""A box member written apart from the client: posts a file (a new file and its
first version, or a new version of a file the box holds) to a running stand-in
through the box protocol, with the stand-in's own test client (vtclient).

The end-to-end tests use it for a member whose posts do not come from a client
under test: the other member's content then reaches the client under test
through the pull and download roads only.

Input on stdin, one JSON object: ready (the stand-in's ready data), boxId, email,
accessCode, boxKey, name (the file's path in the box), content (a file whose
bytes are posted), chunkSize (default 5242879); for a new version also fileNodeId,
fileId and parent; "chkSum" posts that digest instead of the content's; "folder": true posts a folder (the empty name: the box's top
folder) instead; "records": [...] stores those records through the
stand-in's records route (a "plainName" member becomes the encrypted "name",
"plainDetails" the encrypted "detail1" and "detail2"); "repeat": {record,
count} stores that many copies of a record (and says how many);
"event": {type, fileNodeId, fileId, detail1, detail2} posts a file event (the
details in plain; encrypted here for the types that carry them encrypted);
"asideRecords": [...] stores those records through the records route in a new
box of the demo account that no client's box list names (nobody pulls them,
but a record with "nodeId" and "id" moves that node's numbering of its kind
for every box). Output: {"objectName", "fileNodeId", "fileId", "chunks"}.
"""

import hashlib
import json
import os
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "provider", "tests"))
import vtclient as vc  # noqa: E402

FILE_BIT = 0x2000
FOLDER_BIT = 0x4000
KINDS = ("users", "files", "versions", "events")


# The highest node number a client takes (its pull refuses records of other
# nodes): a hostile record of node 4,000,000,000 would otherwise need a list of
# that length to be asked past.
MAX_NODE = 65535


def posted_file(m, reply):
    """The files record that newFile just stored: the one with the object name
    of the reply, found by paging through the box's records as a client pulls
    them (a reply holds one page), so that a box of any size finds it. Only
    files matter: a node met with records of another kind is asked past all
    of them at once, so a flood of those costs a page or two."""
    want = reply["objectName"]
    highest = {k: [0] for k in KINDS}
    for _ in range(1000000):
        page = m.pull(**highest)
        records = page.get("records", [])
        for r in records:
            if r.get("table") == "files" and r.get("objectName") == want:
                return r
            known = highest.get(r.get("table"))
            if known is None:
                continue
            node, rid = int(r["nodeId"]), int(r["id"])
            if not 1 <= node <= MAX_NODE:
                continue  # refused as a client refuses it; it cannot be asked past
            known.extend([0] * (node - len(known)))
            known[node - 1] = max(known[node - 1], rid if r["table"] == "files" else 1 << 62)
        if page.get("hasMore") != 1 or not records:
            break
    raise SystemExit("the posted file %s is not among the box's records" % want)


def main():
    job = json.load(sys.stdin)
    srv = vc.Server.__new__(vc.Server)
    srv.info = job["ready"]
    srv.port = srv.info["port"]
    srv.ctx = ssl.create_default_context(cafile=srv.info["caFile"])
    m = vc.Member(srv, int(job["boxId"]), job["email"], job["accessCode"], job["boxKey"])
    if "event" in job:
        # A file event as a member's client posts it; the details of renames
        # (and of the other types with encrypted details) under one IV.
        ev = job["event"]
        t = int(ev["type"])
        members = {"dataType": "event", "type": t, "subjectNodeId": int(ev["fileNodeId"]),
                   "subjectId": int(ev["fileId"]), "detail1": ev.get("detail1", ""),
                   "detail2": ev.get("detail2", "")}
        if t & 0x62:
            iv = vc.rnd(128)
            members["detail1"] = vc.aes_enc(m.box_key, iv, members["detail1"])
            members["detail2"] = vc.aes_enc(m.box_key, iv, members["detail2"])
            members["cipher"] = "cbc-aes-256|" + iv
        reply = m.post("push", members)
        if reply.get("status") != "OK":
            raise SystemExit("event refused: %r" % reply)
        json.dump(reply, sys.stdout)
        sys.stdout.write("\n")
        return
    if "asideRecords" in job:
        aside = vc.make_boxes(srv, 1)[0]
        json.dump(srv.control("POST", "records", {"boxId": aside["boxId"], "records": job["asideRecords"]}),
                  sys.stdout)
        sys.stdout.write("\n")
        return
    if "records" in job or "repeat" in job:
        # Records no member's client would post, through the stand-in's records
        # route; "plainName" is encrypted under the box key as a member would,
        # and so are "plainDetails" (the two details of an event, under one IV).
        # "repeat": {"record", "count"} stores that many copies of one record
        # (numbered by the stand-in), in batches the route takes comfortably.
        records = []
        for r in job.get("records", []):
            r = dict(r)
            if "plainName" in r:
                r["name"], r["cipher"] = m.encrypt(r.pop("plainName"))
            if "plainDetails" in r:
                iv = vc.rnd(128)
                r["detail1"], r["detail2"] = (vc.aes_enc(m.box_key, iv, d) for d in r.pop("plainDetails"))
                r["cipher"] = "cbc-aes-256|" + iv
            records.append(r)
        flood = job.get("repeat")
        if flood:
            records.extend(dict(flood["record"]) for _ in range(int(flood["count"])))
        stored, reply = [], {}
        for start in range(0, len(records), 10000):
            reply = srv.control("POST", "records", {"boxId": m.box_id, "records": records[start:start + 10000]})
            stored.extend(reply.get("records", []))
        json.dump({"stored": len(stored)} if flood else reply, sys.stdout)
        sys.stdout.write("\n")
        return
    if job.get("folder"):
        # A folder is a files record without versions; the empty name is the box's top folder.
        reply = m.new_file(job["name"], perms=FOLDER_BIT | 0o755)
        if reply.get("status") != "OK":
            raise SystemExit("newFile refused: %r" % reply)
        f = posted_file(m, reply)
        json.dump({"fileNodeId": int(f["nodeId"]), "fileId": int(f["id"])}, sys.stdout)
        sys.stdout.write("\n")
        return
    with open(job["content"], "rb") as f:
        plain = f.read()
    if "fileId" in job:
        node, fid = int(job["fileNodeId"]), int(job["fileId"])
    else:
        reply = m.new_file(job["name"], perms=FILE_BIT)
        if reply.get("status") != "OK":
            raise SystemExit("newFile refused: %r" % reply)
        f = posted_file(m, reply)
        node, fid = int(f["nodeId"]), int(f["id"])
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(m.box_key, iv, plain, int(job.get("chunkSize", 5242879)))
    rep = m.post("push", {"dataType": "updateFile", "nodeId": node, "fileId": fid,
                          "parent": job.get("parent", ""), "modDate": "2026-01-01 00:00:00",
                          "size": str(len(plain)), "chkSum": job.get("chkSum", hashlib.sha1(plain).hexdigest().upper()),
                          "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    if rep.get("status") != "OK":
        raise SystemExit("updateFile refused: %r" % rep)
    for name, enc in chunks[1:]:
        r = m.post("push", {"dataType": "fileChunk", "objectName": rep["objectName"], "chunkName": name},
                   file=(name, enc))
        if r.get("status") != "OK":
            raise SystemExit("fileChunk refused: %r" % r)
    json.dump({"objectName": rep["objectName"], "fileNodeId": node, "fileId": fid, "chunks": len(chunks)},
              sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
