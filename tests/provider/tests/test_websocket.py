"""The notification websocket: subscriptions, notifications, pings and the close."""

import json
import socket

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def box(server, dh):
    demo = server.info["demo"]
    m, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    return m


def sub_msg(uid, m, **change):
    b = {"uid": uid, "email": m.email, "accessCode": m.access_code, "boxId": m.box_id}
    b.update(change)
    return {"op": "subscribe", "boxes": [b]}


def texts_until(ws, want, limit=10):
    docs = []
    for _ in range(limit):
        docs += vc.split_documents(ws.recv_text())
        if want(docs):
            return docs
    raise AssertionError(docs)


def quiet(ws, seconds=0.5):
    try:
        ws.recv_text(seconds)
        return False
    except socket.timeout:
        return True


def test_refusals(server, box):
    uid = vc.box_uid(server.info["providerUrl"], box.box_id)
    ws = vc.WebSocket(server)
    try:
        cases = [(sub_msg(uid, box, accessCode="0" * 16), "denied"),
                 (sub_msg(vc.box_uid(server.info["providerUrl"], 999999), box, boxId=999999), "unknown box"),
                 (sub_msg("y" * 32, box), "wrong uid"),
                 (sub_msg(uid, box), "ok")]
        for msg, status in cases:
            ws.send_json(msg)
            doc = vc.split_documents(ws.recv_text())[0]
            assert doc == [{"uid": msg["boxes"][0]["uid"], "status": status}]
    finally:
        ws.close()
    assert server.violations() == []


def test_notifications_unsubscribe_and_logout(server, box):
    uid = vc.box_uid(server.info["providerUrl"], box.box_id)
    ws = vc.WebSocket(server)
    try:
        ws.send_json(sub_msg(uid, box))
        texts_until(ws, lambda d: {"uid": uid, "status": "ok"} in sum((x for x in d if isinstance(x, list)), []))
        box.new_file("n1")
        texts_until(ws, lambda d: [uid] in d)
        ws.send_json({"op": "unsubscribe", "boxes": [uid]})
        server.control("POST", "notify", {"boxId": box.box_id})
        assert quiet(ws)
        ws.send_json(sub_msg(uid, box))
        texts_until(ws, lambda d: any(isinstance(x, list) and x and isinstance(x[0], dict) for x in d))
        ws.send_json({"op": "logout"})
        server.control("POST", "notify", {"boxId": box.box_id})
        assert quiet(ws)
    finally:
        ws.close()
    assert server.violations() == []


def test_documents_back_to_back(server, box):
    uid = vc.box_uid(server.info["providerUrl"], box.box_id)
    ws = vc.WebSocket(server)
    try:
        # two subscribes in one write: both replies arrive, possibly in one message
        frames = []
        real_send = ws.sock.sendall
        ws.sock.sendall = frames.append
        ws.send_json(sub_msg(uid, box))
        ws.send_json(sub_msg(uid, box, accessCode="1" * 16))
        ws.sock.sendall = real_send
        ws.sock.sendall(b"".join(frames))
        docs = texts_until(ws, lambda d: len(d) >= 2)
        assert [d[0]["status"] for d in docs] == ["ok", "denied"]
    finally:
        ws.close()


def test_ping_and_close_echo(server, box):
    server.control("POST", "config", {"pingInterval": 1})
    ws = vc.WebSocket(server)
    try:
        op, payload = ws.recv(5)
        assert op == 9
        ws.send(payload, opcode=10)
        ws.send(b"\x03\xe9", opcode=8)
        while True:
            op, payload = ws.recv(5)
            if op == 8:
                break
        assert payload[:2] == b"\x03\xe9"
    finally:
        server.control("POST", "config", {"pingInterval": 300})
        ws.close()
    closes = [e for e in server.log(endpoint="ws", op="close")]
    assert closes and closes[-1]["code"] == 1001


@pytest.mark.parametrize("msg", [
    {"op": "subscribe", "boxes": []},
    {"op": "subscribe", "boxes": [{"uid": "x"}]},
    {"op": "unsubscribe", "boxes": "x"},
    {"op": "logout", "x": 1},
    {"op": "hello"},
    "not json",
])
def test_malformed_messages_are_violations(server, msg):
    ws = vc.WebSocket(server)
    try:
        ws.send(msg if isinstance(msg, str) else json.dumps(msg))
        assert quiet(ws, 0.3)
    finally:
        ws.close()
    assert len(server.violations()) == 1


def test_bad_upgrade_is_refused(server):
    ws = vc.WebSocket(server, key="short")
    ws.close()
    assert ws.status == 400 and len(server.violations()) == 1


def test_box_deletion_notifies(server, dh):
    demo = server.info["demo"]
    m, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    uid = vc.box_uid(server.info["providerUrl"], m.box_id)
    ws = vc.WebSocket(server)
    try:
        ws.send_json(sub_msg(uid, m))
        texts_until(ws, lambda d: len(d) >= 1)
        m.post("deleteBox", {"boxName": "b"})
        texts_until(ws, lambda d: [uid] in d)
    finally:
        ws.close()
