"""The "reply" fault: members put into an otherwise normal box or SDK reply."""

import json

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def world(server, dh):
    demo = server.info["demo"]
    sdk = vc.login(server, demo, dh)
    owner, _ = vc.make_box(server, sdk, demo["email"])
    return {"sdk": sdk, "owner": owner}


def test_set_members_go_into_a_box_reply_once(server, world):
    server.fault(kind="reply", op="pull", set={"status": "OK", "extra": [1, {"a": "b"}], "boxTime": "x"})
    faulty = world["owner"].pull()
    assert faulty["extra"] == [1, {"a": "b"}] and faulty["boxTime"] == "x"
    assert "records" in faulty, "the rest of the reply is as usual"
    normal = world["owner"].pull()
    assert "extra" not in normal
    assert server.violations() == []


def test_set_members_go_into_the_signed_data_of_an_encoded_reply(server, world):
    server.fault(kind="reply", op="getMetrics", set={"injected": True})
    data = world["sdk"].plain("getMetrics")  # decode() checks the MAC
    assert data["injected"] is True


def test_nest_composes_a_deep_array_as_text(server, world):
    depth = 30000
    server.fault(kind="reply", op="pull", nest={"member": "deep", "depth": depth})
    owner = world["owner"]
    req = owner.base("pull")
    req.update({"users": [0], "files": [0], "versions": [0], "events": [0]})
    _, _, body = server.post_form("/box.php", [("data", json.dumps(req, separators=(",", ":")))])
    text = body.decode()
    assert ('"deep":' + "[" * depth + "]" * depth) in text
    assert text.count("[") >= depth
    assert text.startswith('{"status":"OK"')


def test_pad_composes_a_long_text_as_text(server, world):
    size = 3 << 20
    server.fault(kind="reply", op="pull", pad={"member": "padding", "bytes": size})
    owner = world["owner"]
    req = owner.base("pull")
    req.update({"users": [0], "files": [0], "versions": [0], "events": [0]})
    _, _, body = server.post_form("/box.php", [("data", json.dumps(req, separators=(",", ":")))])
    reply = json.loads(body.decode())
    assert reply["padding"] == "x" * size
    assert reply["status"] == "OK" and "records" in reply


@pytest.mark.parametrize("spec", [
    {"kind": "reply"},
    {"kind": "reply", "set": [1]},
    {"kind": "reply", "nest": {"member": "d"}},
    {"kind": "reply", "nest": {"member": "d", "depth": 0}},
    {"kind": "reply", "pad": {"member": "p"}},
    {"kind": "reply", "pad": {"member": "p", "bytes": 0}},
])
def test_malformed_specs_are_refused(server, spec):
    body = json.dumps(spec).encode()
    status, _, _ = server.request("POST", "/_control/faults", body,
                                  {"X-Control-Token": server.info["controlToken"], "Content-Type": "application/json"})
    assert status == 400
