"""Every box request checks the box, the member's address and access code, and the
right of the member's role for the operation."""

import pytest

import vtclient as vc

NO_RIGHT = 43


@pytest.fixture(scope="module")
def box(server, dh):
    demo = server.info["demo"]
    owner, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    members = {5: owner}
    for role in (1, 2, 3, 4):
        email = "role%d@vantoro.test" % role
        code = vc.rnd(64)
        name, cipher = owner.encrypt("Role %d" % role)
        rep = owner.post("boxInvite", {"userRoleNodeId": 0, "userRole": role, "userEmail": email,
                                       "userName": name, "userNotes": name, "userCode": code, "cipher": cipher})
        assert rep["status"] == "OK", rep
        members[role] = vc.Member(server, owner.box_id, email, code, owner.box_key)
    rep = owner.new_file("a.txt")
    files = [r for r in owner.pull()["records"] if r["table"] == "files"]
    return members, files[-1]


def op_request(op, member, file_rec):
    """The members of one operation, for a member of the box."""
    if op == "pull":
        return "pull", {"files": [0], "users": [0], "versions": [0], "events": [0]}, None
    if op == "newFile":
        name, cipher = member.encrypt("x.txt")
        return "push", {"dataType": "newFile", "name": name, "perms": 420, "cipher": cipher}, None
    if op == "boxInvite":
        name, cipher = member.encrypt("n")
        return "boxInvite", {"userRoleNodeId": 0, "userRole": 3, "userEmail": "new@vantoro.test",
                             "userName": name, "userNotes": name, "userCode": vc.rnd(64), "cipher": cipher}, None
    if op == "deleteBox":
        return "deleteBox", {"boxName": "box"}, None
    if op.startswith("event"):
        t = int(op[5:], 16)
        return "push", {"dataType": "event", "type": t, "subjectNodeId": int(file_rec["nodeId"]),
                        "subjectId": int(file_rec["id"]), "detail1": "", "detail2": ""}, None
    raise AssertionError(op)


@pytest.mark.parametrize("role,op,expected", [
    (3, "pull", 0),
    (3, "newFile", NO_RIGHT),
    (4, "newFile", 0),
    (4, "boxInvite", NO_RIGHT),
    (1, "boxInvite", 0),
    (1, "deleteBox", NO_RIGHT),
    (4, "event0x8", NO_RIGHT),
    (1, "event0x8", 0),
    (4, "event0x1", 0),
    (3, "event0x1", NO_RIGHT),
    (4, "event0x200", NO_RIGHT),
    (2, "event0x200", 0),
])
def test_role_rights(server, box, role, op, expected):
    members, file_rec = box
    member = members[role]
    name, extra, _ = op_request(op, member, file_rec)
    rep = member.post(name, extra)
    if expected == 0:
        assert rep["status"] == "OK", rep
    else:
        assert (rep["status"], rep["code"]) == ("ERROR", expected), rep
    assert isinstance(rep["version"], str)
    assert server.violations() == []


@pytest.mark.parametrize("change,expected", [
    ({"accessCode": "0000000000000000"}, 10),
    ({"email": "nobody@vantoro.test"}, 10),
    ({"box_id": 999999}, 48),
])
def test_wrong_credentials_or_box(server, box, change, expected):
    members, _ = box
    m = members[4]
    bad = vc.Member(server, change.get("box_id", m.box_id), change.get("email", m.email),
                    change.get("accessCode", m.access_code), m.box_key)
    for op in ("pull", "newFile"):
        name, extra, _ = op_request(op, bad, None)
        rep = bad.post(name, extra)
        assert (rep["status"], rep["code"]) == ("ERROR", expected)
    status, headers, body = bad.request_file("0" * 40, 1)
    assert "Check-Sum" not in headers
    assert vc.json.loads(body)["code"] == expected


def test_revoked_member_is_refused_with_10(server, dh):
    demo = server.info["demo"]
    owner, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    code = vc.rnd(64)
    name, cipher = owner.encrypt("Gone")
    owner.post("boxInvite", {"userRoleNodeId": 0, "userRole": 4, "userEmail": "gone@vantoro.test",
                             "userName": name, "userNotes": name, "userCode": code, "cipher": cipher})
    gone = vc.Member(server, owner.box_id, "gone@vantoro.test", code, owner.box_key)
    assert gone.pull()["status"] == "OK"
    rec = [r for r in owner.pull()["records"] if r["table"] == "users" and r["email"] == gone.email][0]
    rep = owner.post("push", {"dataType": "event", "type": 0x100, "subjectNodeId": int(rec["nodeId"]),
                              "subjectId": int(rec["id"]), "detail1": "", "detail2": ""})
    assert rep["status"] == "OK", rep
    assert gone.pull()["code"] == 10
    ev = [r for r in owner.pull()["records"] if r["table"] == "events"][-1]
    assert (ev["type"], ev["subject"], ev["email"]) == ("256", gone.email, owner.email)


def test_deleted_box_answers_48(server, dh):
    demo = server.info["demo"]
    owner, _ = vc.make_box(server, vc.login(server, demo, dh), demo["email"])
    assert owner.post("deleteBox", {"boxName": "mine"})["status"] == "OK"
    assert owner.pull()["code"] == 48
