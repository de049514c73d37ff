"""A fault restricted to one "chunk" applies to a posted chunk ("fileChunk") of that number only."""

import vtclient as vc


def test_chunk_restriction_picks_the_posted_chunk_by_its_name(server, dh):
    demo = server.info["demo"]
    owner, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    owner.new_file("u.bin")
    f = [r for r in owner.pull()["records"] if r["table"] == "files"][-1]
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(owner.box_key, iv, b"u" * 300, 100)
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                              "parent": "", "modDate": "2024-01-01 00:00:00", "size": "300", "chkSum": "",
                              "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    obj = rep["objectName"]
    server.fault(kind="code", op="fileChunk", code=47, chunk=3)
    codes = [owner.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": name},
                        file=(name, enc))["code"] for name, enc in chunks[1:]]
    assert codes[0] == 0 and codes[1] == 47
    assert server.control("GET", "faults")["faults"] == []
