"""GET /_control/published: the file part of each accepted published event, with the event's link."""

import hashlib

import vtclient as vc


def test_published_lists_box_version_link_size_and_sha1(server, dh):
    demo = server.info["demo"]
    owner, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    owner.new_file("p.txt")
    f = [r for r in owner.pull()["records"] if r["table"] == "files"][-1]
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(owner.box_key, iv, b"z" * 100, 128)
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                              "parent": "", "modDate": "2024-01-01 00:00:00", "size": "100", "chkSum": "",
                              "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    assert rep["status"] == "OK", rep
    v = [r for r in owner.pull()["records"] if r["table"] == "versions"][-1]
    before = [p for p in server.control("GET", "published")["published"] if p["boxId"] == owner.box_id]
    assert before == []
    plain = b"the published copy"
    ev = owner.post("push", {"dataType": "event", "type": 0x80, "subjectNodeId": int(v["nodeId"]),
                             "subjectId": int(v["id"]), "detail1": "ABCDEF0123456789ABCD/p.txt", "detail2": ""},
                    file=("p.txt", plain))
    assert ev["status"] == "OK", ev
    got = [p for p in server.control("GET", "published")["published"] if p["boxId"] == owner.box_id]
    assert got == [{"boxId": owner.box_id, "versionNodeId": int(v["nodeId"]), "versionId": int(v["id"]),
                    "link": "ABCDEF0123456789ABCD/p.txt", "size": len(plain),
                    "sha1": hashlib.sha1(plain).hexdigest()}]
