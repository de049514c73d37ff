"""Held box pushes ("when" before or after the operation), the records route and the plain-content route."""

import hashlib
import threading
import time

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def box(server, dh):
    # All records on one node, so that the turn of the nodes other modules
    # see is the same with or without this one.
    server.control("POST", "config", {"node": 1})
    try:
        demo = server.info["demo"]
        sdk = vc.login(server, demo, dh)
        member, _ = vc.make_box(server, sdk, demo["email"])
        member.new_file("p.bin")
        f = [r for r in member.pull()["records"] if r["table"] == "files"][-1]
        yield {"member": member, "file": f}
    finally:
        server.control("POST", "config", {"node": 0})


def update(box, plain, chunk_size=128):
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(box["member"].box_key, iv, plain, chunk_size)
    f = box["file"]
    rep = box["member"].post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                                      "parent": "", "modDate": "2024-01-01 00:00:00", "size": str(len(plain)),
                                      "chkSum": hashlib.sha1(plain).hexdigest(), "chunkName": chunks[0][0],
                                      "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    return rep, chunks


def versions(server, box):
    return server.control("GET", "records?boxId=%d&kind=versions" % box["member"].box_id)["records"]


def held_run(server, target):
    """Runs target in a thread until the stand-in holds its request; returns the thread and its result."""
    result = {}

    def run():
        try:
            result["reply"] = target()
        except Exception as e:  # noqa: BLE001 - a cut connection is an outcome here
            result["error"] = repr(e)
    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not any(e.get("held") for e in server.log(endpoint="box")):
        time.sleep(0.02)
    return t, result


@pytest.mark.parametrize("when,stored", [("before", 0), ("after", 1)])
def test_held_update_is_stored_only_when_held_after_the_operation(server, box, when, stored):
    before = len(versions(server, box))
    fault = server.fault(kind="hold", op="updateFile", when=when, boxId=box["member"].box_id)
    t, result = held_run(server, lambda: update(box, b"q" * 300))
    assert t.is_alive(), "the request is held"
    assert len(versions(server, box)) - before == stored
    server.control("POST", "faults/%d/release" % fault["id"])
    t.join(10)
    assert not t.is_alive()
    assert result["reply"][0]["status"] == "OK"
    assert len(versions(server, box)) - before == 1


def test_hold_on_one_chunk_passes_the_others(server, box):
    plain = bytes(range(256)) * 2
    rep, chunks = update(box, plain)
    obj = rep["objectName"]
    fault = server.fault(kind="hold", op="fileChunk", chunk=3, when="before", ms=300)
    m = box["member"]
    assert m.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": chunks[1][0]},
                  file=chunks[1])["status"] == "OK"
    assert fault["id"] in [f["id"] for f in server.control("GET", "faults")["faults"]]
    assert m.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": chunks[2][0]},
                  file=chunks[2])["status"] == "OK"
    for name, enc in chunks[3:]:
        m.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": name}, file=(name, enc))
    rec = [v for v in versions(server, box) if v["objectName"] == obj][0]
    assert rec["chunks"] == list(range(1, len(chunks) + 1))
    assert rec["fileId"] == int(box["file"]["id"]) and rec["cipher"].startswith("cbc-aes-256|")
    plain_info = server.control("POST", "plain", {"objectName": obj, "boxKey": m.box_key})
    assert plain_info["size"] == len(plain)
    assert plain_info["sha1"] == hashlib.sha1(plain).hexdigest()


def test_records_and_plain_refuse_bad_requests(server):
    for method, route, body in (("GET", "records?boxId=x&kind=files", None), ("GET", "records?boxId=1&kind=boxes",
                                                                                None),
                                ("POST", "plain", {"objectName": 5}), ("POST", "plain",
                                                                       {"objectName": "0" * 40, "boxKey": "00"})):
        with pytest.raises(RuntimeError):
            server.control(method, route, body)
    with pytest.raises(RuntimeError):
        server.control("POST", "faults", {"kind": "hold", "when": "during"})
