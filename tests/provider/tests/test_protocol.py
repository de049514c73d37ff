"""What the client depends on beyond the scripted session, and the strictness of the
stand-in: malformed requests fail loudly."""

import hashlib
import json
import os

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def owner(server, dh):
    demo = server.info["demo"]
    sdk = vc.login(server, demo, dh)
    member, _ = vc.make_box(server, sdk, demo["email"])
    member.sdk = sdk
    return member


def post_raw(server, path, data_text, extra=()):
    status, headers, body = server.post_form(path, [("data", data_text)] + list(extra))
    return status, json.loads(body)


# --- strictness ------------------------------------------------------------------------

def box_cases(m):
    pull = dict(m.base("pull"), files=[0], users=[0], versions=[0], events=[0])
    name, cipher = m.encrypt("x")
    new_file = dict(m.base("push"), dataType="newFile", name=name, perms=420, cipher=cipher)
    return [
        ("missing member", {k: v for k, v in pull.items() if k != "events"}, ()),
        ("extra member", dict(pull, extra=1), ()),
        ("boxId as text", dict(pull, boxId=str(m.box_id)), ()),
        ("clientOs", dict(pull, clientOs="windows"), ()),
        ("blank version", dict(pull, clientVersion=" 1.5.3-4343"), ()),
        ("negative list", dict(pull, users=[-1]), ()),
        ("empty list", dict(pull, files=[]), ()),
        ("boxTime 2", dict(pull, boxTime=2), ()),
        ("unknown op", dict(pull, op="list"), ()),
        ("unknown dataType", dict(new_file, dataType="newThing"), ()),
        ("lower-case cipher", dict(new_file, cipher=cipher.lower().replace("cbc-aes-256", "cbc-aes-256")), ()),
        ("name not whole blocks", dict(new_file, name=name[:-2]), ()),
        ("perms as text", dict(new_file, perms="420"), ()),
        ("file part on pull", pull, (("file", b"abc", "f"),)),
        ("file as text field", pull, (("file", ""),)),
        ("fileChunk without file", dict(m.base("push"), dataType="fileChunk", objectName="a" * 40,
                                        chunkName="2_" + "A" * 40), ()),
        ("lower-case chunk name", dict(m.base("push"), dataType="fileChunk", objectName="a" * 40,
                                       chunkName="2_" + "a" * 40), (("file", b"abc", "2_x"),)),
        ("event cipher without encrypted type", dict(m.base("push"), dataType="event", type=1, subjectNodeId=1,
                                                     subjectId=1, detail1="", detail2="", cipher=cipher), ()),
        ("rename event without cipher", dict(m.base("push"), dataType="event", type=2, subjectNodeId=1,
                                             subjectId=1, detail1=name, detail2=name), ()),
        ("unknown event type", dict(m.base("push"), dataType="event", type=0x800, subjectNodeId=1,
                                    subjectId=1, detail1="", detail2=""), ()),
    ]


def test_malformed_box_requests_fail_loudly(server, owner):
    for label, req, extra in box_cases(owner):
        server.control("POST", "log/clear")
        status, rep = post_raw(server, "/box.php", json.dumps(req), extra)
        assert (status, rep["status"], rep["code"]) == (400, "ERROR", 77), label
        assert isinstance(rep["version"], str), label
        assert len(server.violations()) == 1, label


@pytest.mark.parametrize("label,path,data", [
    ("data not JSON", "/box.php", "{op:pull"),
    ("data an array", "/box.php", "[]"),
    ("connect with query", "/vantix2.php?sid=1", json.dumps({"op": "connect"})),
    ("unknown SDK op", "/vantix2.php", json.dumps({"op": "getSomething"})),
    ("encrypted op sent plain", "/vantix2.php", json.dumps({"op": "createBox"})),
    ("plain op as envelope", "/vantix2.php", json.dumps({"op": "getBoxList", "iv": "0" * 32, "encData": "0" * 32,
                                                         "sig": "0" * 64})),
    ("getConfiguration with extra member", "/vantix2.php", json.dumps({"op": "getConfiguration", "x": 1})),
])
def test_malformed_requests(server, label, path, data):
    status, rep = post_raw(server, path, data)
    assert (status, rep["code"]) == (400, 77), label
    assert len(server.violations()) == 1


def test_connect_strictness(server):
    good = {"op": "connect", "salt": vc.rnd(256), "appVersion": " 1.5.3-4343", "appName": "vantoro manager",
            "deviceName": "d", "deviceHash": "h", "os": "linux", "cipherList": [1], "protoVersion": 1}
    for change in ({"salt": good["salt"].lower()}, {"protoVersion": "1"}, {"cipherList": [2]}, {"os": "Linux"}):
        server.control("POST", "log/clear")
        assert server.post_json("/vantix2.php", dict(good, **change))["code"] == 77, change
        assert len(server.violations()) == 1
    assert server.post_json("/vantix2.php", good)["status"] == "OK"


def test_not_multipart_is_refused(server):
    status, _, body = server.request("POST", "/box.php", b"data={}", {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 400 and json.loads(body)["code"] == 77


def test_unknown_paths_are_404(server):
    assert server.request("GET", "/index.html")[0] == 404
    assert server.request("POST", "/", b"", host="127.0.0.1")[0] == 404
    assert server.request("POST", "/x", b"", host="lookup1.vantoro.test")[0] == 404
    assert len(server.violations()) == 3


# --- box endpoint --------------------------------------------------------------------------

def post_version(m, plain, chunk_size):
    m.new_file("v%d.bin" % len(plain))
    f = [r for r in m.pull()["records"] if r["table"] == "files"][-1]
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(m.box_key, iv, plain, chunk_size)
    chk = hashlib.sha1(plain).hexdigest().upper()
    rep = m.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                          "parent": "", "modDate": "2024-01-01 00:00:00", "size": str(len(plain)), "chkSum": chk,
                          "chunkName": chunks[0][0], "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    assert rep["status"] == "OK", rep
    for name, enc in chunks[1:]:
        assert m.post("push", {"dataType": "fileChunk", "objectName": rep["objectName"], "chunkName": name},
                      file=(name, enc))["status"] == "OK"
    return rep["objectName"], iv, chunks, chk


def test_chunk_of_megabytes_is_stored_byte_for_byte(server, owner):
    # Parts as large as the client's chunks are read in pieces; a few pieces'
    # worth, with the start of a part boundary ("\r\n--") across each piece
    # edge, must come back as they went.
    obj, iv, chunks, chk = post_version(owner, b"y" * 16, 32)
    data = bytearray(os.urandom(3 * 2**20 + 77))
    for edge in (2**20, 2 * 2**20, 3 * 2**20):
        data[edge - 2:edge + 2] = b"\r\n--"
    data = bytes(data)
    name = "7_" + hashlib.sha1(data).hexdigest().upper()
    rep = owner.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": name}, file=(name, data))
    assert rep["status"] == "OK", rep
    status, headers, body = owner.request_file(obj, 7)
    assert status == 200 and body == data


def test_final_empty_chunk_is_kept_and_resent_chunks_accepted(server, owner):
    plain = b"z" * 64
    obj, iv, chunks, chk = post_version(owner, plain, 32)
    assert len(chunks) == 3
    name, enc = chunks[2]
    rep = owner.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": name}, file=(name, enc))
    assert rep["status"] == "OK"
    other = bytes.fromhex(vc.aes_enc(owner.box_key, iv, b"other"))
    other_name = "3_" + hashlib.sha1(other).hexdigest().upper()
    rep = owner.post("push", {"dataType": "fileChunk", "objectName": obj, "chunkName": other_name},
                     file=(other_name, other))
    assert rep["code"] == 45
    got = b""
    for n in (1, 2, 3):
        status, headers, body = owner.request_file(obj, n, path="/box.php" if n == 2 else "//box.php")
        assert headers["Check-Sum"] == hashlib.sha1(body).hexdigest().upper()
        got += vc.aes_dec(owner.box_key, iv, body.hex())
    assert got == plain
    status, headers, body = owner.request_file(obj, 4)
    assert "Check-Sum" not in headers and json.loads(body)["code"] == 44
    version = [r for r in owner.pull()["records"] if r["table"] == "versions" and r["objectName"] == obj][0]
    assert version["chkSum"] == chk and version["size"] == "64"
    assert server.violations() == []


def test_chunk_name_must_match_bytes(server, owner):
    owner.new_file("mismatch.bin")
    f = [r for r in owner.pull()["records"] if r["table"] == "files"][-1]
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(f["nodeId"]), "fileId": int(f["id"]),
                              "parent": "", "modDate": "", "size": "1", "chkSum": "", "chunkName": "1_" + "A" * 40,
                              "cipher": "cbc-aes-256|" + vc.rnd(128)}, file=("1_x", b"0123456789abcdef"))
    assert rep["code"] == 45
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": 9, "fileId": 999999,
                              "parent": "", "modDate": "", "size": "1", "chkSum": "",
                              "chunkName": "1_" + hashlib.sha1(b"0123456789abcdef").hexdigest().upper(),
                              "cipher": "cbc-aes-256|" + vc.rnd(128)}, file=("1_x", b"0123456789abcdef"))
    assert rep["code"] == 44


def walk(m, page_limit=100):
    """Pulls as the client does: per kind, the highest id held from each node."""
    held = {"users": {}, "files": {}, "versions": {}, "events": {}}
    seen, pages = [], 0
    while True:
        lists = {}
        for kind, nodes in held.items():
            top = max(nodes) if nodes else 0
            lists[kind] = [nodes.get(n, 0) for n in range(1, top + 1)] or [0]
        rep = m.pull(**lists)
        pages += 1
        assert pages < page_limit
        for r in rep["records"]:
            seen.append(r)
            n, i = int(r["nodeId"]), int(r["id"])
            held[r["table"]][n] = max(held[r["table"]].get(n, 0), i)
        if rep["hasMore"] != 1:
            return seen, pages


def test_paging_with_known_highest_lists_over_nodes(server, dh):
    server.control("POST", "config", {"nodes": 3, "pageSize": 4})
    try:
        demo = server.info["demo"]
        m, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
        for i in range(5):
            m.new_file("p%d" % i)
        post_version(m, b"data", 16)
        seen, pages = walk(m)
        keys = [(r["table"], r["nodeId"], r["id"]) for r in seen]
        assert len(keys) == len(set(keys)) == 1 + 6 + 1
        assert pages == 2
        assert {r["nodeId"] for r in seen} == {"1", "2", "3"}
        # users first, each file before its versions
        assert seen[0]["table"] == "users"
        file_keys = [(r["nodeId"], r["id"]) for r in seen if r["table"] == "files"]
        v = [r for r in seen if r["table"] == "versions"][0]
        assert seen.index(v) > [i for i, r in enumerate(seen) if r["table"] == "files"][-1]
        assert (v["fileNodeId"], v["fileId"]) in file_keys
        # a list shorter than the nodes brings every record of the nodes beyond it
        rep = m.pull(users=[0], files=[10 ** 9], versions=[10 ** 9], events=[0])
        assert {r["nodeId"] for r in rep["records"] if r["table"] == "files"} == {"2", "3"}
    finally:
        server.control("POST", "config", {"nodes": 2, "pageSize": 200})


def test_member_event_subject_is_the_members_address(server, owner):
    rec = [r for r in owner.pull()["records"] if r["table"] == "users"][0]
    old, cipher = owner.encrypt("Old")
    new = vc.aes_enc(owner.box_key, cipher.split("|")[1], "New")
    rep = owner.post("push", {"dataType": "event", "type": 0x20, "subjectNodeId": int(rec["nodeId"]),
                              "subjectId": int(rec["id"]), "detail1": old, "detail2": new, "cipher": cipher})
    assert rep["status"] == "OK"
    ev = [r for r in owner.pull()["records"] if r["table"] == "events"][-1]
    assert (ev["subject"], ev["detail2"], ev["cipher"]) == (owner.email, new, cipher)


# --- SDK endpoint -----------------------------------------------------------------------------

def test_configuration_without_session_and_provider_data(server):
    for path in ("/vantix2.php", "/vantix2.php?sid=unknown"):
        conf = server.post_json(path, {"op": "getConfiguration"})
        for k in ("providerName", "providerData", "providerUrl", "providerHomepage", "confChkSum", "publishLimit",
                  "providerLogo", "boxInviteDE", "boxInviteEN", "boxInviteFR"):
            assert isinstance(conf[k], str) and conf[k], k
        assert conf["providerUrl"] == server.info["providerUrl"]
    vc.Sdk(server, "demo", "x").configuration()


def test_web_session_is_the_whole_query(server, dh):
    sdk = vc.login(server, server.info["demo"], dh)
    assert sdk.session.startswith("sid=")
    assert sdk.plain("getuserdata")["userName"] == "demo"
    sdk.session = sdk.session + "&x=1"
    assert sdk.plain("getuserdata", decode=False)["code"] == 1


def test_new_account_box_list_metrics_and_disconnect(server, dh):
    server.control("POST", "accounts", {"userName": "fresh", "password": "pw", "email": "fresh@vantoro.test",
                                        "realName": "Fresh"})
    sdk = vc.login(server, {"userName": "fresh", "password": "pw"}, dh)
    assert sdk.plain("getBoxList") == []
    metrics = sdk.plain("getMetrics")
    assert isinstance(metrics["boxCurrent"], (int, float)) and isinstance(metrics["boxMax"], int)
    items = [{"zuid": "y" * 32, "uid": "A" * 40, "name": "n", "description": "d", "data": "Type=vantoro\n"}]
    assert sdk.transaction("setBoxList", items, decode=False) == {"status": "OK"}
    assert sdk.plain("getBoxList") == items
    assert sdk.transaction("setBoxList", [{"uid": 5}], decode=False)["code"] == 77
    assert server.post_json(sdk.url(), {"op": "disconnect"}) == {"status": "OK"}
    assert sdk.plain("getBoxList", decode=False)["code"] == 1


def test_metrics_usage_figure_from_config(server, dh):
    sdk = vc.login(server, server.info["demo"], dh)
    try:
        server.control("POST", "config", {"boxCurrent": 4500.5, "boxMax": 5000})
        assert sdk.plain("getMetrics") == {"boxCurrent": 4500.5, "boxMax": 5000}
        server.control("POST", "config", {"boxCurrent": None})
        computed = sdk.plain("getMetrics")["boxCurrent"]
        assert isinstance(computed, (int, float)) and computed != 4500.5
    finally:
        server.control("POST", "config", {"boxCurrent": None, "boxMax": 1024})


def test_login_refusals(server, dh):
    assert vc.Sdk(server, "demo", "wrong", dh).login()["code"] == 10
    assert vc.Sdk(server, "nobody", "demo-password", dh).login()["code"] == 10
    assert vc.Sdk(server, "DEMO", "demo-password", dh).login()["username"] == "demo"
    assert vc.Sdk(server, "demo@vantoro.test", "demo-password", dh).login()["username"] == "demo"
    assert server.violations() == []
    other = vc.private_key("clearing-1")
    assert vc.Sdk(server, "demo", "demo-password", dh).login(identity_key=other)["code"] == 77
    assert len(server.violations()) == 1


def test_old_provider_version_takes_sha1_of_password(server, dh):
    server.control("POST", "config", {"providerVersion": "4.1.1"})
    try:
        sdk = vc.Sdk(server, "demo", "demo-password", dh)
        assert sdk.login()["code"] == 10
        sha = hashlib.sha1(b"demo-password").hexdigest().upper()
        assert vc.Sdk(server, "demo", "demo-password", dh).login(password=sha)["username"] == "demo"
    finally:
        server.control("POST", "config", {"providerVersion": "4.2.0"})
    assert vc.Sdk(server, "demo", "demo-password", dh).login()["username"] == "demo"


def test_login_with_a_registered_identity(server, dh):
    key = vc.private_key("clearing-1")
    pub = vc.key_file("clearing-1.pub.hex")
    ident = server.control("POST", "identities", {
        "keyId": 7, "userName": "demo", "publicKey": pub, "keyDate": "2024/01/01 00:00:00", "ownerName": "Demo",
        "ownerOrganisation": "Org", "ownerType": "person", "authLevel": "5"})
    assert ident["identityHash"] == vc.H(pub + "2024/01/01 00:00:00" + "Demo" + "Org" + "person" + "5")
    sdk = vc.Sdk(server, "demo", "demo-password", dh)
    assert sdk.login(key_id=7, identity_key=key, identity_hash=ident["identityHash"])["username"] == "demo"
    assert vc.Sdk(server, "demo", "demo-password", dh).login(key_id=7, identity_key=key,
                                                            identity_hash="0" * 64)["code"] == 10


def test_send_email(server, owner):
    mime = "From: a@b.c\r\nTo: d@e.f\r\nSubject: hi\r\n\r\nbody\r\n"
    data = {"from": owner.email, "to": ["friend@vantoro.test"], "mimeSig": vc.H(mime)}
    rep = owner.sdk.transaction("sendEmail", data, decode=False, extra=[("mime", mime), ("file", "")])
    assert rep == {"status": "OK"}
    assert server.control("GET", "mails")["mails"][-1]["mime"] == mime
    rep = owner.sdk.transaction("sendEmail", dict(data, mimeSig=vc.H("x")), decode=False,
                                extra=[("mime", mime), ("file", "")])
    assert rep["code"] == 77
    assert owner.sdk.transaction("sendEmail", data, decode=False, extra=[("mime", mime)])["code"] == 77


def test_key_request_checks(server, owner, dh):
    clearing = vc.public_key("clearing-1")
    chash = vc.H("container for key checks")
    rep = owner.sdk.transaction("newTransaction", {
        "recipientAddress": "friend@vantoro.test", "subject": "s", "keyAndHash":
        vc.rsa_encrypt(clearing, owner.box_key + chash), "days": 1, "commAddress": owner.email,
        "clearingKeyId": "1", "protocol": "XO"}, decode=False)
    assert rep["status"] == "OK"

    def ask(sdk, h, key_id="1", extra="", sent_id=None):
        pub = vc.public_key("clearing-" + key_id)
        return sdk.transaction("requestKey", {"cKeyAndHash": vc.rsa_encrypt(pub, vc.rnd(256) + h + extra),
                                              "clearingKeyId": sent_id or key_id, "protocol": "X"}, decode=False)
    assert ask(owner.sdk, chash)["code"] == 25
    assert ask(owner.sdk, vc.H("unknown"))["code"] == 20
    friend = vc.login(server, server.info["accounts"][1], dh)
    assert friend.decode(ask(friend, chash, extra=vc.H("identity")))["tid"] == rep["tids"][0]
    assert friend.decode(ask(friend, chash, key_id="5"))["tid"] == rep["tids"][0]
    assert ask(friend, chash, key_id="1", sent_id="5")["code"] == 77
    assert len(server.violations()) == 1


# --- lookup service ---------------------------------------------------------------------------

@pytest.mark.parametrize("host", ["lookup1.vantoro.test", "lookup2.vantoro.test", "lookup3.vantoro.test"])
def test_lookup_on_each_host(server, host):
    def look(email, password):
        salt = vc.rnd(128)
        p = password if len(password) == 40 else hashlib.sha1(password.encode()).hexdigest().upper()
        return server.post_json("/", {"op": "lookupProvider", "emailHash": vc.H(email), "passHashSalt": salt,
                                      "passHashHash": vc.H(salt + ":" + p)}, host=host)
    assert look("demo@vantoro.test", "demo-password") == {"status": "OK", "providerUrl": server.info["providerUrl"]}
    sha = hashlib.sha1(b"demo-password").hexdigest().upper()
    assert look("demo@vantoro.test", sha)["status"] == "OK"
    assert look("demo@vantoro.test", "wrong") == {"status": "INVALID"}
    assert look("Demo@vantoro.test", "demo-password") == {"status": "NOSUPPORT"}
    assert server.post_json("/", {"op": "passwordReset", "emailHash": vc.H("demo@vantoro.test")},
                            host=host) == {"status": "OK"}
    assert server.post_json("/", {"op": "passwordReset", "emailHash": vc.H("x@vantoro.test")},
                            host=host) == {"status": "INVALID"}
    assert {e["host"] for e in server.log(endpoint="lookup")} == {host}
