"""The end-to-end hooks: every websocket dropped at once, and the capture of what
clients send, kept across a restart of the stand-in."""

import json
import os
import shutil
import socket
import tempfile
import time

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def captured():
    folder = tempfile.mkdtemp(prefix="vt-capture-")
    srv = vc.Server(["--capture", folder])
    yield srv, folder
    srv.stop()
    shutil.rmtree(folder, ignore_errors=True)


def lines(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def test_capture_keeps_fields_file_parts_ws_messages_and_decrypted_data(captured, dh):
    srv, folder = captured
    demo = srv.info["demo"]
    sdk = vc.login(srv, demo, dh)
    m, _ = vc.make_box(srv, sdk, demo["email"])
    reply = m.post("push", {"dataType": "fileChunk", "objectName": "a" * 40, "chunkNum": 1},
                   file=("1_X", b"\x00raw chunk bytes\xff"))
    assert reply["status"] == "ERROR"  # no such object: the bytes are captured all the same
    requests = lines(folder, "requests.jsonl")
    assert any(json.loads(r["fields"]["data"]).get("op") == "push" for r in requests if "data" in r["fields"])
    parts = os.listdir(os.path.join(folder, "parts"))
    assert any(open(os.path.join(folder, "parts", p), "rb").read() == b"\x00raw chunk bytes\xff" for p in parts)
    assert any(d["op"] == "createBox" for d in lines(folder, "decrypted.jsonl"))

    uid = vc.box_uid(srv.info["providerUrl"], m.box_id)
    ws = vc.WebSocket(srv)
    ws.send_json({"op": "subscribe", "boxes": [{"uid": uid, "email": m.email, "accessCode": m.access_code,
                                                "boxId": m.box_id}]})
    ws.recv_text()
    ws.close()
    directions = {w["direction"] for w in lines(folder, "ws.jsonl")}
    assert directions == {"message", "send"}


def test_drop_ends_every_websocket_without_a_close_frame(captured):
    srv, _ = captured
    sockets = [vc.WebSocket(srv) for _ in range(2)]
    for _ in range(100):
        if len(srv.control("GET", "ws")["connections"]) >= 2:
            break
        time.sleep(0.02)
    dropped = srv.control("POST", "ws/drop")["dropped"]
    assert dropped >= 2
    for ws in sockets:
        with pytest.raises((ConnectionError, OSError)):
            # Either the read sees the end at once or a frame read fails: never a close frame.
            op, _ = ws.recv(timeout=5.0)
            assert op != 8, "a close frame was sent"
            raise ConnectionError("unexpected frame")
        ws.close()
    assert srv.control("GET", "ws")["connections"] == []
    assert srv.control("POST", "ws/drop")["dropped"] == 0


def test_capture_spans_a_restart():
    folder = tempfile.mkdtemp(prefix="vt-capture-")
    state = tempfile.mkdtemp(prefix="vt-state-")
    try:
        for _ in range(2):
            srv = vc.Server(["--capture", folder])
            srv.post_form("/box.php", [("data", json.dumps({"op": "pull"}))])
            srv.stop()
        starts = {r["start"] for r in lines(folder, "requests.jsonl")}
        assert starts == {1, 2}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(state, ignore_errors=True)


def test_the_top_folder_is_posted_and_pulled_with_the_empty_name(server, dh):
    demo = server.info["demo"]
    m, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    _, cipher = m.encrypt("x")
    reply = m.post("push", {"dataType": "newFile", "name": "", "perms": 0x4000 | 0o755, "cipher": cipher})
    assert reply["status"] == "OK", reply
    files = [r for r in m.pull()["records"] if r["table"] == "files"]
    assert [f["name"] for f in files] == [""]
    assert server.violations() == []
