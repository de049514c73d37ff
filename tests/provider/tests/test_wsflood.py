"""The wsFlood fault: a text message in fragments, written before the subscribe reply."""

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def box(server, dh):
    demo = server.info["demo"]
    m, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    return m


def test_flood_comes_in_fragments_before_the_reply(server, box):
    uid = vc.box_uid(server.info["providerUrl"], box.box_id)
    server.fault(kind="wsFlood", op="subscribe", bytes=1000, frame=300)
    ws = vc.WebSocket(server)
    try:
        ws.send_json({"op": "subscribe", "boxes": [{"uid": uid, "email": box.email,
                                                    "accessCode": box.access_code, "boxId": box.box_id}]})
        frames = [ws.recv() for _ in range(4)]
        assert [op for op, _ in frames] == [1, 0, 0, 0]
        body = b"".join(payload for _, payload in frames)
        assert len(body) == 1000 and body.startswith(b'["x') and body.endswith(b'x"]')
        doc = vc.split_documents(ws.recv_text())[0]
        assert doc == [{"uid": uid, "status": "ok"}]
    finally:
        ws.close()
    assert server.violations() == []
