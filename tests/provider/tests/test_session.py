"""One scripted session against the stand-in started as its own process: login through
the key exchange, box creation, a file in three chunks, the pull and download as a
second member, the websocket notification and a transaction's signatures."""

import hashlib
import json
import secrets

import vtclient as vc


def test_scripted_session(server, dh):
    info = server.info
    assert server.log(endpoint="box") is not None
    demo = info["demo"]
    owner_sdk = vc.Sdk(server, demo["userName"], demo["password"], dh)
    data = owner_sdk.login()
    assert data["username"] == "demo" and data["userMainEmail"] == demo["email"]
    assert isinstance(data["providerId"], int) and isinstance(data["confChkSum"], str)
    assert "memberInfo" in data

    user = owner_sdk.plain("getuserdata")
    assert user["mainEmail"] == demo["email"] and isinstance(user["emails"], list)

    owner, created = vc.make_box(server, owner_sdk, demo["email"])
    uid = vc.box_uid(info["providerUrl"], owner.box_id)

    # A second member, invited by the owner, with its own account.
    friend = info["accounts"][1]
    friend_code = vc.rnd(64)
    name_enc, cipher = owner.encrypt("Friend")
    notes_enc = vc.aes_enc(owner.box_key, cipher.split("|")[1], " ")
    rep = owner.post("boxInvite", {"userRoleNodeId": 0, "userRole": 4, "userEmail": friend["email"],
                                   "userName": name_enc, "userNotes": notes_enc, "userCode": friend_code,
                                   "cipher": cipher})
    assert rep["status"] == "OK" and "version" in rep
    second = vc.Member(server, owner.box_id, friend["email"], friend_code, owner.box_key)

    # The second member listens on the websocket.
    ws = vc.WebSocket(server)
    assert ws.status == 101 and ws.accepted
    ws.send_json({"op": "subscribe", "boxes": [{"uid": uid, "email": second.email,
                                                "accessCode": second.access_code, "boxId": second.box_id}]})
    assert vc.split_documents(ws.recv_text()) == [[{"uid": uid, "status": "ok"}]]

    # The owner posts a file in three chunks.
    rep = owner.new_file("docs/report.txt")
    assert rep["status"] == "OK"
    file_object = rep["objectName"]
    pulled = owner.pull(box_time=True)
    files = [r for r in pulled["records"] if r["table"] == "files"]
    assert files[-1]["objectName"] == file_object
    file_rec = files[-1]
    plain = secrets.token_bytes(2500)
    iv = vc.rnd(128)
    chunks = vc.encrypt_chunks(owner.box_key, iv, plain, 1000)
    assert len(chunks) == 3
    chk = hashlib.sha1(plain).hexdigest()
    rep = owner.post("push", {"dataType": "updateFile", "nodeId": int(file_rec["nodeId"]),
                              "fileId": int(file_rec["id"]), "parent": "", "modDate": "2024-03-05 14:07:09",
                              "size": str(len(plain)), "chkSum": chk, "chunkName": chunks[0][0],
                              "cipher": "cbc-aes-256|" + iv}, file=chunks[0])
    assert rep["status"] == "OK"
    version_object = rep["objectName"]
    for name, enc in chunks[1:]:
        rep = owner.post("push", {"dataType": "fileChunk", "objectName": version_object, "chunkName": name},
                         file=(name, enc))
        assert rep["status"] == "OK", rep

    # The notification of the change reaches the second member.
    seen = []
    for _ in range(10):
        seen += vc.split_documents(ws.recv_text())
        if [uid] in seen:
            break
    assert [uid] in seen

    # The second member pulls everything and downloads each chunk.
    pulled = second.pull(box_time=True)
    assert pulled["status"] == "OK" and pulled["hasMore"] in (0, 1)
    assert isinstance(pulled["boxMicroTime"], str)
    recs = pulled["records"]
    for r in recs:
        assert all(isinstance(v, str) for v in r.values()), r
    tables = [r["table"] for r in recs]
    assert tables.index("files") < tables.index("versions")
    version = [r for r in recs if r["table"] == "versions"][0]
    assert version["objectName"] == version_object and version["chkSum"] == chk
    assert version["email"] == owner.email
    got = b""
    for n in range(1, 4):
        status, headers, body = second.request_file(version_object, n)
        assert headers["Check-Sum"] == hashlib.sha1(body).hexdigest().upper()
        got += vc.aes_dec(owner.box_key, iv, body.hex())
    assert got == plain
    ws.close()

    # A clearing transaction: the owner registers a container, the second member
    # receives its key; both requests are checked by their signatures.
    container = "Type=vantoro\nRecipient=%s\n" % friend["email"]
    chash = vc.H(container)
    clearing = vc.public_key("clearing-5")
    rep = owner_sdk.transaction("newTransaction", {
        "recipientAddress": friend["email"], "subject": "invitation", "keyAndHash":
        vc.rsa_encrypt(clearing, owner.box_key + chash), "days": 3, "commAddress": owner.email,
        "clearingKeyId": "5", "protocol": "X"}, decode=False)
    assert rep["status"] == "OK" and all(isinstance(t, str) for t in rep["tids"])
    tid = rep["tids"][0]
    friend_sdk = vc.Sdk(server, friend["userName"], friend["password"], dh)
    friend_sdk.login()
    ckey = vc.rnd(256)
    rep = friend_sdk.transaction("requestKey", {"cKeyAndHash": vc.rsa_encrypt(clearing, ckey + chash),
                                                "clearingKeyId": "5", "protocol": "X"})
    assert vc.aes_ecb_dec(ckey, rep["messageKey"]).decode() == owner.box_key
    assert rep["tid"] == tid

    # A forged request MAC is refused; the reply MAC was checked by decode() above.
    text = json.dumps({"cKeyAndHash": vc.rsa_encrypt(clearing, ckey + chash), "clearingKeyId": "5",
                       "protocol": "X"})
    iv2 = vc.rnd(128)
    enc = vc.aes_enc(friend_sdk.sk, iv2, text)
    bad = server.post_json(friend_sdk.url(), {"op": "requestKey", "iv": iv2, "encData": enc,
                                              "sig": vc.H("requestKey:%s:%s:%s" % (iv2, enc, "0" * 64))})
    assert bad["status"] != "OK"
    assert [v["op"] for v in server.violations()] == ["requestKey"]

