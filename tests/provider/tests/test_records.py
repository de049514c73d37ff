"""The records route of the control interface: seeding a box with records, and raw
records that go ahead of the stored ones into the next pull replies."""

import pytest

import vtclient as vc


@pytest.fixture
def box(server, dh):
    return vc.demo_box(server, dh)


def records(server, body):
    return server.control("POST", "records", body)


def test_seeded_records_are_numbered_stored_as_strings_and_paged(server, dh):
    server.control("POST", "config", {"pageSize": 2, "node": 1})
    try:
        # The box made on node 1 too: with nodes taken in turn, the owner's
        # users record would land on whichever node the records made before
        # this test left next.
        box = vc.demo_box(server, dh)
        out = records(server, {"boxId": box.box_id, "records": [
            {"table": "files", "name": "AB", "perms": 16384, "objectName": "f" * 40, "cipher": "c"},
            {"table": "files", "name": "CD", "perms": 8192, "objectName": "e" * 40, "cipher": "c"},
            {"table": "users", "nodeId": 7, "id": "900", "email": "x@vantoro.test", "roleId": 3}]})
        keys = [(r["table"], r["nodeId"], r["id"]) for r in out["records"]]
        assert keys[2] == ("users", "7", "900")
        assert keys[0][0:2] == ("files", "1") and int(keys[1][2]) == int(keys[0][2]) + 1
        first = box.pull()
        assert first["hasMore"] == 1 and len(first["records"]) == 2
        pulled = first["records"]
        assert all(isinstance(v, str) for r in pulled for v in r.values())
        files_seen = max(int(r["id"]) for r in first["records"] if r["table"] == "files" and r["nodeId"] == "1")
        users_seen = max((int(r["id"]) for r in pulled if r["table"] == "users"), default=0)
        rest = box.pull(files=[files_seen], users=[users_seen])
        assert [r["table"] for r in rest["records"]] == ["files", "users"] and rest["hasMore"] == 0
        assert rest["records"][1]["email"] == "x@vantoro.test" and rest["records"][1]["roleId"] == "3"
        # the known-highest lists apply to given numbers too
        none = box.pull(files=[10 ** 9], users=[10 ** 9, 0, 0, 0, 0, 0, 900])
        assert none["records"] == []
        # a record posted after a given number is numbered after it
        out = records(server, {"boxId": box.box_id, "records": [{"table": "users", "email": "y@vantoro.test"}]})
        server.control("POST", "config", {"node": 7})
        out = records(server, {"boxId": box.box_id, "records": [{"table": "users", "email": "z@vantoro.test"}]})
        assert out["records"][0]["nodeId"] == "7" and int(out["records"][0]["id"]) > 900
    finally:
        server.control("POST", "config", {"pageSize": 200, "node": 0})


def test_raw_records_go_first_exactly_as_given_for_count_replies(server, box):
    raw = [{"table": "files", "nodeId": 3, "id": None, "name": ["x"]}, "not even an object"]
    out = records(server, {"boxId": box.box_id, "raw": True, "count": 2, "records": raw})
    assert out == {"queued": 2, "count": 2}
    for _ in range(2):
        rep = box.pull()
        assert rep["status"] == "OK"
        assert rep["records"][:2] == raw
        assert rep["records"][2]["table"] == "users"  # the owner, stored as usual
    assert box.pull()["records"][0]["table"] == "users"


def test_records_notify_the_box_and_bad_bodies_are_refused(server, box):
    ws = vc.WebSocket(server)
    try:
        ws.send_json({"op": "subscribe", "boxes": [{"uid": vc.box_uid(server.info["providerUrl"], box.box_id),
                                                    "email": box.email, "accessCode": box.access_code,
                                                    "boxId": box.box_id}]})
        assert ws.recv_text()
        records(server, {"boxId": box.box_id, "records": [{"table": "events", "type": "1"}]})
        assert vc.box_uid(server.info["providerUrl"], box.box_id) in ws.recv_text()
    finally:
        ws.close()
    for bad in ({"boxId": box.box_id, "records": {}},
                {"boxId": 10 ** 6, "records": []},
                {"boxId": box.box_id, "records": [{"table": "boxes"}]},
                {"boxId": box.box_id, "records": [{"table": "users", "nodeId": 2}]},
                {"boxId": box.box_id, "raw": True, "count": 0, "records": []}):
        with pytest.raises(RuntimeError, match="400"):
            records(server, bad)
