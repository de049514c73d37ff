"""An invited member's acceptance becomes the box's member-activated event (type
1024): recorded by the provider at the member's first request that the
invitation's access code authenticates, once per invitation, and pulled by
every member."""

import pytest

import vtclient as vc

ACTIVATED = 0x400


def invite(owner, email, role=4):
    code = vc.rnd(64)
    name, cipher = owner.encrypt("Invited")
    rep = owner.post("boxInvite", {"userRoleNodeId": 0, "userRole": role, "userEmail": email,
                                   "userName": name, "userNotes": name, "userCode": code, "cipher": cipher})
    assert rep["status"] == "OK", rep
    return vc.Member(owner.server, owner.box_id, email, code, owner.box_key)


def records(member, table):
    rep = member.pull()
    assert rep["status"] == "OK", rep
    return [r for r in rep["records"] if r["table"] == table]


def activations(member):
    return [e for e in records(member, "events") if e["type"] == str(ACTIVATED)]


@pytest.fixture
def owner(server, dh):
    return vc.demo_box(server, dh)


def test_first_use_records_one_activation_that_every_member_pulls(server, owner):
    guest = invite(owner, "guest@vantoro.test")
    assert activations(owner) == [], "an invitation alone is not an acceptance"
    uid = vc.box_uid(server.info["providerUrl"], owner.box_id)
    ws = vc.WebSocket(server)
    ws.send_json({"op": "subscribe", "boxes": [{"uid": uid, "email": owner.email,
                                                "accessCode": owner.access_code, "boxId": owner.box_id}]})
    assert vc.split_documents(ws.recv_text()) == [[{"uid": uid, "status": "ok"}]]

    # The member's first pull already carries the event, after the member's own users record.
    pulled = guest.pull()
    assert pulled["status"] == "OK", pulled
    kinds = [(r["table"], r.get("type"), r.get("email")) for r in pulled["records"]]
    mine = kinds.index(("users", None, guest.email))
    assert kinds.index(("events", str(ACTIVATED), guest.email)) > mine
    # The owner is told, and pulls it: actor and subject are the member, the
    # subject's node that of the member's users record; no details.
    seen = []
    for _ in range(5):
        seen += vc.split_documents(ws.recv_text())
        if [uid] in seen:
            break
    assert [uid] in seen
    ws.close()
    user = [u for u in records(owner, "users") if u["email"] == guest.email][-1]
    [event] = activations(owner)
    assert {k: event[k] for k in ("email", "subject", "subjectNodeId", "detail1", "detail2", "cipher")} == {
        "email": guest.email, "subject": guest.email, "subjectNodeId": user["nodeId"],
        "detail1": "", "detail2": "", "cipher": ""}

    # Later requests of the member record nothing more.
    assert guest.new_file("later.txt")["status"] == "OK"
    assert guest.pull()["status"] == "OK"
    assert len(activations(owner)) == 1
    stored = server.control("GET", "records?boxId=%d&kind=events" % owner.box_id)["records"]
    assert [int(e["type"]) for e in stored].count(ACTIVATED) == 1
    assert server.violations() == []


@pytest.mark.parametrize("attempt", ["wrong code", "refused by a fault", "the owner"])
def test_requests_that_prove_no_acceptance_record_nothing(server, owner, attempt):
    guest = invite(owner, "later@vantoro.test")
    if attempt == "wrong code":
        wrong = vc.Member(server, guest.box_id, guest.email, "0" * 16, guest.box_key)
        assert wrong.pull()["code"] == 10
    elif attempt == "refused by a fault":
        server.fault(kind="code", op="pull", endpoint="box", code=99)
        assert guest.pull()["code"] == 99
    else:
        assert owner.new_file("own.txt")["status"] == "OK"
    assert activations(owner) == []
    # The member's own first good request is the acceptance.
    assert guest.pull()["status"] == "OK"
    assert [e["email"] for e in activations(owner)] == [guest.email]


def test_an_invitation_sent_again_is_accepted_again(server, owner):
    first = invite(owner, "twice@vantoro.test")
    assert first.pull()["status"] == "OK"
    again = invite(owner, first.email)
    assert len(activations(owner)) == 1, "the new invitation is not accepted yet"
    assert first.pull()["code"] == 10, "the old code no longer opens the box"
    assert again.pull()["status"] == "OK"
    assert [e["email"] for e in activations(owner)] == [first.email, first.email]
    assert server.violations() == []
