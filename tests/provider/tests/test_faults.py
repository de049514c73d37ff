"""Each fault switch provokes its fault for its next N requests and then clears."""

import json
import time

import pytest

import vtclient as vc

N = 2


@pytest.fixture(scope="module")
def world(server, dh):
    demo = server.info["demo"]
    sdk = vc.login(server, demo, dh)
    owner, _ = vc.make_box(server, sdk, demo["email"])
    owner.new_file("f.txt")
    f = [r for r in owner.pull()["records"] if r["table"] == "files"][-1]
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(owner.box_key, iv, b"x" * 100, 64)
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                              "parent": "", "modDate": "2024-01-01 00:00:00", "size": "100", "chkSum": "",
                              "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    return {"sdk": sdk, "owner": owner, "object": rep["objectName"], "chunks": chunks, "dh": dh}


def raw(server, path, obj, host="127.0.0.1"):
    return server.post_form(path, [("data", json.dumps(obj))], host=host)


def check_n(server, spec, attempt, faulty):
    """Sets the fault for N requests, then makes N+1 attempts."""
    server.fault(count=N, **spec)
    results = [attempt() for _ in range(N + 1)]
    for r in results[:N]:
        assert faulty(r), r
    assert not faulty(results[N]), results[N]
    assert server.control("GET", "faults")["faults"] == []
    assert server.violations() == []


# --- codes ---------------------------------------------------------------------------

def box_pull(w):
    return w["owner"].pull()


def box_new_file(w):
    return w["owner"].new_file("g.txt")


def box_chunk(w):
    name, enc = w["chunks"][1]
    return w["owner"].post("push", {"dataType": "fileChunk", "objectName": w["object"], "chunkName": name},
                           file=(name, enc))


def sdk_plain(op):
    return lambda w: w["sdk"].plain(op, decode=False)


def sdk_create(w):
    key, iv = vc.rnd(256), vc.rnd(128)
    return w["sdk"].transaction("createBox", {"userEmail": w["owner"].email, "userName": vc.aes_enc(key, iv, "n"),
                                              "userNotes": vc.aes_enc(key, iv, "o"), "userCode": vc.rnd(64),
                                              "cipher": "cbc-aes-256|" + iv}, decode=False)


def sdk_request_key(w):
    chash = vc.H("container %f" % time.time())
    clearing = vc.public_key("clearing-5")
    w["sdk"].transaction("newTransaction", {
        "recipientAddress": w["owner"].email, "subject": "s", "keyAndHash": vc.rsa_encrypt(clearing, vc.rnd(256) + chash),
        "days": 3, "commAddress": w["owner"].email, "clearingKeyId": "5", "protocol": "X"}, decode=False)
    return w["sdk"].transaction("requestKey", {"cKeyAndHash": vc.rsa_encrypt(clearing, vc.rnd(256) + chash),
                                               "clearingKeyId": "5", "protocol": "X"}, decode=False)


def sdk_login(w):
    demo = w["sdk"].server.info["demo"]
    return vc.Sdk(w["sdk"].server, demo["userName"], demo["password"], w["dh"]).login()


@pytest.mark.parametrize("op,code,attempt", [
    ("pull", 53, box_pull),
    ("pull", 4, box_pull),
    ("newFile", 47, box_new_file),
    ("push", 48, box_new_file),
    ("fileChunk", 98, box_chunk),
    ("getBoxList", 1, sdk_plain("getBoxList")),
    ("getMetrics", 1, sdk_plain("getMetrics")),
    ("getMetrics", 77, sdk_plain("getMetrics")),
    ("createBox", 46, sdk_create),
    ("createBox", 97, sdk_create),
    ("createBox", 53, sdk_create),
    ("requestKey", 20, sdk_request_key),
    ("requestKey", 24, sdk_request_key),
    ("requestKey", 25, sdk_request_key),
    ("login", 4, sdk_login),
    ("login", 10, sdk_login),
    ("login", 15, sdk_login),
    ("login", 18, sdk_login),
])
def test_code_fault(server, world, op, code, attempt):
    check_n(server, {"kind": "code", "op": op, "code": code}, lambda: attempt(world),
            lambda r: r.get("status") == "ERROR" and r.get("code") == code)


def test_code_fault_with_null_leaves_the_code_out_of_a_box_refusal(server, world):
    check_n(server, {"kind": "code", "op": "pull", "code": None}, lambda: box_pull(world),
            lambda r: r.get("status") == "ERROR" and "code" not in r)


@pytest.mark.parametrize("fault", [{"kind": "code", "op": "pull"}, {"kind": "code", "op": "pull", "code": "44"}])
def test_code_fault_without_a_number_or_null_is_refused(server, fault):
    status, _, _ = server.request("POST", "/_control/faults", json.dumps(fault).encode(),
                                  {"X-Control-Token": server.info["controlToken"], "Content-Type": "application/json"})
    assert status == 400


def test_connect_code_fault(server, world):
    check_n(server, {"kind": "code", "op": "connect", "code": 59},
            lambda: vc.Sdk(server, "demo", "x", world["dh"]).connect()[1], lambda r: r.get("code") == 59)


# --- lookup statuses -----------------------------------------------------------------------

def lookup(server, op, host="lookup1.vantoro.test"):
    demo = server.info["demo"]
    eh = vc.H(demo["email"])
    if op == "passwordReset":
        body = {"op": op, "emailHash": eh}
    else:
        salt = vc.rnd(128)
        p = vc.hashlib.sha1(demo["password"].encode()).hexdigest().upper()
        body = {"op": op, "emailHash": eh, "passHashSalt": salt, "passHashHash": vc.H(salt + ":" + p)}
    return json.loads(raw(server, "/", body, host)[2])


@pytest.mark.parametrize("op", ["lookupProvider", "passwordReset"])
@pytest.mark.parametrize("status", ["INVALID", "NOSUPPORT", "ERROR", "NOACCESS"])
def test_lookup_status_fault(server, op, status):
    check_n(server, {"kind": "status", "op": op, "status": status}, lambda: lookup(server, op),
            lambda r: r["status"] == status)


# --- bodies ----------------------------------------------------------------------------------

def body_of(server, path, obj, host="127.0.0.1"):
    return raw(server, path, obj, host)[2]


CONNECT = {"op": "connect", "salt": "0" * 64, "appVersion": "1", "appName": "a", "deviceName": "d",
           "deviceHash": "h", "os": "linux", "cipherList": [1], "protoVersion": 1}


@pytest.mark.parametrize("kind,op,faulty", [
    ("empty", "connect", lambda b: b == b""),
    ("empty", "pull", lambda b: b == b""),
    ("notJson", "connect", lambda b: not b.startswith(b"{")),
    ("notJson", "pull", lambda b: not b.startswith(b"{")),
    ("empty", "lookupProvider", lambda b: b == b""),
    ("notJson", "getConfiguration", lambda b: not b.startswith(b"{")),
])
def test_body_faults(server, world, kind, op, faulty):
    m = world["owner"]
    requests = {
        "connect": lambda: body_of(server, "/vantix2.php", CONNECT),
        "pull": lambda: body_of(server, "/box.php", dict(m.base("pull"), files=[0], users=[0], versions=[0], events=[0])),
        "lookupProvider": lambda: body_of(server, "/", {"op": "lookupProvider", "emailHash": vc.H("x@y.z"),
                                                        "passHashSalt": "0" * 32, "passHashHash": "0" * 64},
                                          "lookup2.vantoro.test"),
        "getConfiguration": lambda: body_of(server, "/vantix2.php", {"op": "getConfiguration"}),
    }
    check_n(server, {"kind": kind, "op": op}, requests[op], faulty)


def test_delay_fault(server, world):
    def timed():
        t = time.monotonic()
        world["owner"].pull()
        return time.monotonic() - t
    server.fault(kind="delay", op="pull", ms=300, count=N)
    times = [timed() for _ in range(N + 1)]
    assert all(t >= 0.3 for t in times[:N])
    delayed = [e for e in server.log(endpoint="box", op="pull") if "delay" in e.get("faults", [])]
    assert len(delayed) == N
    assert server.control("GET", "faults")["faults"] == []


def test_cut_fault_cuts_the_chunk_mid_body(server, world):
    m = world["owner"]

    def attempt():
        try:
            status, headers, body = m.request_file(world["object"], 1)
            return ("whole", body)
        except vc.http.client.IncompleteRead as e:
            return ("cut", e.partial)
    check_n(server, {"kind": "cut", "op": "requestFile"}, attempt, lambda r: r[0] == "cut")
    assert attempt() == ("whole", world["chunks"][0][1])


@pytest.mark.parametrize("mode", ["wrong", "missing"])
def test_checksum_fault(server, world, mode):
    def attempt():
        status, headers, body = world["owner"].request_file(world["object"], 1)
        return headers.get("Check-Sum"), vc.hashlib.sha1(body).hexdigest().upper()
    check_n(server, {"kind": "checksum", "op": "requestFile", "mode": mode}, attempt,
            lambda r: r[0] != r[1] and (r[0] is None) == (mode == "missing"))


@pytest.mark.parametrize("value", ["1.0.0", None])
def test_version_fault(server, world, value):
    check_n(server, {"kind": "version", "op": "pull", "value": value}, world["owner"].pull,
            lambda r: r.get("version") == value)
    assert "version" in world["owner"].pull()


# --- websocket -----------------------------------------------------------------------------

def subscribe(server, m):
    ws = vc.WebSocket(server)
    uid = vc.box_uid(server.info["providerUrl"], m.box_id)
    ws.send_json({"op": "subscribe", "boxes": [{"uid": uid, "email": m.email, "accessCode": m.access_code,
                                                "boxId": m.box_id}]})
    return ws, uid


def test_refused_subscription(server, world):
    def attempt():
        ws, uid = subscribe(server, world["owner"])
        try:
            return vc.split_documents(ws.recv_text())[0][0]["status"]
        finally:
            ws.close()
    check_n(server, {"kind": "refuse", "op": "subscribe", "status": "denied"}, attempt, lambda s: s == "denied")


@pytest.mark.parametrize("kind,faulty", [
    ("ws404", lambda ws: ws.status == 404),
    ("wsBadAccept", lambda ws: ws.status == 101 and not ws.accepted),
])
def test_upgrade_faults(server, kind, faulty):
    def attempt():
        ws = vc.WebSocket(server)
        ws.close()
        return ws
    check_n(server, {"kind": kind, "op": "upgrade"}, attempt, faulty)


@pytest.mark.parametrize("op", ["upgrade", "subscribe"])
def test_websocket_that_closes(server, world, op):
    def attempt():
        ws, uid = subscribe(server, world["owner"])
        try:
            while True:
                code, payload = ws.recv(5)
                if code == 8:
                    return int.from_bytes(payload[:2], "big")
                if code == 1:
                    return "message"
        finally:
            ws.close()
    check_n(server, {"kind": "wsClose", "op": op, "closeCode": 1011}, attempt, lambda r: r == 1011)


def test_websocket_that_stays_silent(server, world):
    def attempt():
        ws, uid = subscribe(server, world["owner"])
        try:
            ws.recv_text(1.0)
            return "answered"
        except OSError:
            return "silent"
        finally:
            ws.close()
    check_n(server, {"kind": "wsSilent", "op": "upgrade"}, attempt, lambda r: r == "silent")
