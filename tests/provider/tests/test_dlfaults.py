"""Download faults: restricted to one chunk or box, a held chunk download, and chunks spoiled under a matching Check-Sum."""

import hashlib
import json
import threading
import time

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def world(server, dh):
    demo = server.info["demo"]
    sdk = vc.login(server, demo, dh)
    owner, _ = vc.make_box(server, sdk, demo["email"])
    other, _ = vc.make_box(server, sdk, demo["email"])
    owner.new_file("f.bin")
    f = [r for r in owner.pull()["records"] if r["table"] == "files"][-1]
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(owner.box_key, iv, b"y" * 300, 128)
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                              "parent": "", "modDate": "2024-01-01 00:00:00", "size": "300", "chkSum": "",
                              "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    obj = rep["objectName"]
    for name, enc in chunks[1:]:
        assert owner.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": name},
                          file=(name, enc))["status"] == "OK"
    return {"owner": owner, "other": other, "object": obj, "chunks": chunks}


def fetch(world, n):
    status, headers, body = world["owner"].request_file(world["object"], n)
    return headers.get("Check-Sum"), body


def test_restricted_fault_waits_for_its_chunk_and_box(server, world):
    server.fault(kind="checksum", op="requestFile", mode="missing", chunk=2, boxId=world["owner"].box_id)
    # Another box's request and other chunks pass untouched and leave the fault armed.
    world["other"].pull()
    assert fetch(world, 1)[0] is not None
    assert fetch(world, 3)[0] is not None
    assert len(server.control("GET", "faults")["faults"]) == 1
    assert fetch(world, 2)[0] is None
    assert server.control("GET", "faults")["faults"] == []


def test_code_fault_for_one_object_leaves_the_others_alone(server, world):
    # A provider that lacks the chunks of one object refuses them; the chunks
    # of every other object still come, and leave the fault armed.
    server.fault(kind="code", op="requestFile", code=44, objectName="f" * 40)
    assert fetch(world, 1)[0] is not None
    assert len(server.control("GET", "faults")["faults"]) == 1
    server.control("POST", "faults/clear")
    server.fault(kind="code", op="requestFile", code=44, objectName=world["object"], count=2)
    for _ in range(2):
        checksum, body = fetch(world, 1)
        assert checksum is None and json.loads(body)["code"] == 44
    assert fetch(world, 1)[0] is not None
    with pytest.raises(RuntimeError):
        server.control("POST", "faults", {"kind": "code", "code": 44, "objectName": 7})


@pytest.mark.parametrize("mode,delta", [("flip", 0), ("cut", -16), ("extend", 16)])
def test_corrupt_chunk_sends_spoiled_bytes_with_their_own_checksum(server, world, mode, delta):
    good = world["chunks"][1][1]
    server.fault(kind="corruptChunk", op="requestFile", mode=mode, bytes=16, chunk=2)
    assert fetch(world, 1)[1] == world["chunks"][0][1]
    checksum, body = fetch(world, 2)
    assert body != good and len(body) == len(good) + delta
    assert checksum == hashlib.sha1(body).hexdigest().upper()
    assert fetch(world, 2)[1] == good


def test_bad_fault_members_are_refused(server):
    for spec in ({"kind": "corruptChunk", "mode": "melt"}, {"kind": "corruptChunk", "mode": "cut", "bytes": 0},
                 {"kind": "hold", "chunk": "2"}, {"kind": "hold", "ms": -1}):
        with pytest.raises(RuntimeError):
            server.control("POST", "faults", spec)


def test_hold_sends_half_then_silence_until_released(server, world):
    fault = server.fault(kind="hold", op="requestFile", chunk=1)
    result = {}

    def attempt():
        try:
            fetch(world, 1)
            result["outcome"] = "whole"
        except vc.http.client.IncompleteRead as e:
            result["outcome"] = ("cut", len(e.partial))
        except Exception as e:  # noqa: BLE001 - any broken read counts
            result["outcome"] = ("error", repr(e))
    t = threading.Thread(target=attempt)
    t.start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not any(e.get("held") for e in server.log(endpoint="box", op="requestFile")):
        time.sleep(0.02)
    time.sleep(0.2)
    assert t.is_alive(), "the held download waits for the release"
    server.control("POST", "faults/%d/release" % fault["id"])
    t.join(10)
    assert not t.is_alive()
    assert result["outcome"][0] in ("cut", "error"), result
    # The next request is answered in full.
    assert fetch(world, 1)[1] == world["chunks"][0][1]


def test_hold_ends_by_itself_after_ms(server, world):
    server.fault(kind="hold", op="requestFile", ms=200)
    t = time.monotonic()
    with pytest.raises(Exception):
        fetch(world, 1)
    assert time.monotonic() - t < 10
