"""The box endpoint ("box.php"): push, requestFile, boxInvite, deleteBox and pull."""

import os
import re

from aiohttp import web

from . import checks, crypto, replyfault
from . import dlfaults
from . import pushfaults
from . import records as raw_records
from .checks import Malformed
from .store import ROLE_PERMS, new_object_name

COMMON = ["clientOs", "clientVersion", "op", "email", "accessCode", "boxId"]

# Stand-in failure codes (the provider's own numbering is not known beyond the
# codes the client names): a role without the right, an unknown object, and a
# chunk whose bytes do not match its name.
CODE_NO_RIGHT = 43
CODE_UNKNOWN_OBJECT = 44
CODE_CHUNK_MISMATCH = 45

FILE_EVENTS = {0x1, 0x2, 0x4, 0x8, 0x200}
MEMBER_EVENTS = {0x10, 0x20, 0x40, 0x100, 0x400}
VERSION_EVENTS = {0x80}
EVENT_RIGHTS = {0x1: 0x2, 0x2: 0x2, 0x4: 0x2, 0x8: 0x20, 0x200: 0x10, 0x80: 0x10,
                0x10: 0x4, 0x20: 0x2, 0x40: 0x2, 0x100: 0x8, 0x400: 0x1}
OP_RIGHTS = {"pull": 0x1, "requestFile": 0x1, "newFile": 0x2, "updateFile": 0x2, "fileChunk": 0x2,
             "boxInvite": 0x4, "deleteBox": 0x10000}

CHUNK_NAME = re.compile(r"^([1-9][0-9]*)_([0-9A-F]{40})$")
OBJECT_NAME = re.compile(r"^[0-9a-f]{40}$")


class Refusal(Exception):
    def __init__(self, code, desc):
        super().__init__(desc)
        self.code = code
        self.desc = desc


def reply(srv, entry, body=None, fault_version=None):
    out = {"status": "OK", "code": 0, "desc": ""}
    out.update(body or {})
    _add_version(srv, out, fault_version)
    out = replyfault.apply(entry, out)
    entry["reply"] = out
    return web.Response(status=200, text=replyfault.dumps(entry, out), content_type="application/json")


def failure(srv, entry, code, desc, fault_version=None):
    out = {"status": "ERROR", "code": code, "desc": desc}
    if code is None:  # a "code" fault with "code": null: a refusal that names no code
        del out["code"]
    _add_version(srv, out, fault_version)
    entry["reply"] = out
    return srv.json_response(out)


def _add_version(srv, out, fault):
    if fault is None:
        out["version"] = srv.config()["boxVersion"]
    elif fault.spec.get("value") is not None:
        out["version"] = fault.spec["value"]


async def handle(srv, request, entry):
    texts, files = await srv.read_form(request, entry, {"data", "file"}, file_fields={"file"})
    data = srv.parse_data(texts)
    entry["data"] = data
    if not isinstance(data, dict):
        raise Malformed("request is not a JSON object")
    op = checks.string(data, "op")
    if op == "push":
        name = checks.string(data, "dataType")
        if name not in ("newFile", "updateFile", "fileChunk", "event"):
            raise Malformed('unknown "dataType" %r' % name)
    elif op in ("requestFile", "boxInvite", "deleteBox", "pull"):
        name = op
    else:
        raise Malformed("unknown box operation %r" % op)
    entry["op"] = name
    validate = VALIDATORS[name]
    validate(data)
    if checks.string(data, "clientOs") != "linux":
        raise Malformed('"clientOs" is not "linux"')
    cv = checks.string(data, "clientVersion")
    if not cv or cv != cv.strip():
        raise Malformed('"clientVersion" is empty or has surrounding blanks')
    checks.string(data, "email")
    checks.string(data, "accessCode")
    checks.integer(data, "boxId")
    wants_file = name in ("updateFile", "fileChunk") or (name == "event" and data["type"] == 0x80)
    if wants_file and "file" not in files:
        raise Malformed('operation %s needs the form field "file"' % name)
    if not wants_file and "file" in files:
        raise Malformed('operation %s carries an unexpected form field "file"' % name)
    file_data = files["file"][0] if "file" in files else None
    if wants_file and not file_data:
        raise Malformed('the form field "file" of %s is empty' % name)

    fault = srv.take_fault(entry, "box", name)
    replyfault.remember(entry, fault)
    version_fault = fault if fault is not None and fault.kind == "version" else None
    if fault is not None and fault.kind == "code":
        return failure(srv, entry, fault.spec["code"], fault.spec.get("desc", "stand-in fault"), version_fault)
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    held = fault if fault is not None and fault.kind == "hold" and name != "requestFile" else None
    if held is not None and held.spec.get("when", "before") == "before":
        if not await pushfaults.hold(srv, request, entry, held):
            return failure(srv, entry, 99, "the client has gone")
    try:
        box, member = authorise(srv, data, name)
        if name == "requestFile":
            return await dlfaults.finish(srv, request, entry, request_file(srv, entry, data, box, fault))
        body = HANDLERS[name](srv, entry, data, box, member, file_data)
    except Refusal as r:
        return failure(srv, entry, r.code, r.desc, version_fault)
    if held is not None and held.spec.get("when") == "after":
        entry["carriedOut"] = True
        await pushfaults.hold(srv, request, entry, held)
    return reply(srv, entry, body, version_fault)


def authorise(srv, data, name):
    box = srv.store.box(data["boxId"])
    if box is None or box["deleted"]:
        raise Refusal(48, "box not found")
    member = srv.store.member(box["id"], data["email"])
    if member is None or member["accessCode"] != data["accessCode"] or member["roleId"] == 0:
        raise Refusal(10, "invalid login or access code")
    if member["invited"]:
        record_activation(srv, box, member)
    perms = ROLE_PERMS.get(member["roleId"], 0)
    need = EVENT_RIGHTS[data["type"]] if name == "event" else OP_RIGHTS[name]
    if perms & need != need:
        raise Refusal(CODE_NO_RIGHT, "the member's role lacks the right for %s" % name)
    return box, member


def record_activation(srv, box, member):
    """The member-activated event, once per invitation, at the invited member's
    first request that its access code authenticates. The code reaches the
    member only inside the invitation, whose key the clearing service releases
    on "Accept"; a box request with it is the first point at which the box's
    provider knows that the member accepted and took the box in (a released
    key alone may still end in a failed install, and the clearing service
    cannot tell which box a container belongs to). The member is both the
    actor and the subject, as a member event names its subject: by address,
    with the node of the member's users record."""
    if not srv.store.take_invitation(box["id"], member["email"]):
        return
    users = srv.store.member_record(box["id"], member["email"])
    srv.store.add_record(box["id"], "events", srv.next_node(), {
        "type": 0x400, "email": member["email"], "subject": member["email"],
        "subjectNodeId": users["nodeId"] if users else "0", "detail1": "", "detail2": "", "cipher": ""})
    srv.notify(box["id"])


# --- validation ---------------------------------------------------------------------

def v_new_file(d):
    checks.members(d, COMMON + ["dataType", "name", "perms", "cipher"])
    # The empty name is the box's top folder itself: members pull it back as
    # the empty name, without decrypting it.
    if d.get("name") != "":
        checks.upper_hex(d, "name", blocks=True)
    checks.integer(d, "perms", minimum=0)
    checks.recipe(d)


def v_update_file(d):
    checks.members(d, COMMON + ["dataType", "nodeId", "fileId", "parent", "modDate", "size", "chkSum",
                                "chunkName", "cipher"])
    checks.integer(d, "nodeId", minimum=1)
    checks.integer(d, "fileId", minimum=1)
    checks.string(d, "parent")
    checks.string(d, "modDate")
    if not re.match(r"^[0-9]+$", checks.string(d, "size")):
        raise Malformed('"size" is not a decimal text')
    checks.string(d, "chkSum")
    m = CHUNK_NAME.match(checks.string(d, "chunkName"))
    if not m or m.group(1) != "1":
        raise Malformed('"chunkName" is not "1_" and 40 upper-case hex digits')
    checks.recipe(d)


def v_file_chunk(d):
    checks.members(d, COMMON + ["dataType", "objectName", "chunkName"])
    checks.string(d, "objectName")
    if not CHUNK_NAME.match(checks.string(d, "chunkName")):
        raise Malformed('"chunkName" is not a chunk number, "_" and 40 upper-case hex digits')


def v_event(d):
    t = checks.integer(d, "type")
    encrypted = t & 0x62 != 0
    checks.members(d, COMMON + ["dataType", "type", "subjectNodeId", "subjectId", "detail1", "detail2"] +
                   (["cipher"] if encrypted else []))
    if t not in EVENT_RIGHTS:
        raise Malformed("unknown event type %d" % t)
    checks.integer(d, "subjectNodeId", minimum=0)
    checks.integer(d, "subjectId", minimum=0)
    checks.string(d, "detail1")
    checks.string(d, "detail2")
    if encrypted:
        checks.recipe(d)
        checks.upper_hex(d, "detail1", blocks=True)
        checks.upper_hex(d, "detail2", blocks=True)
    if t == 0x80 and d["detail2"] != "":
        raise Malformed('a publish event sends "detail2" empty')
    if t == 0x10 and not re.match(r"^[0-9]+$", d["detail2"]):
        raise Malformed('a role change event needs the new role id in "detail2"')


def v_request_file(d):
    checks.members(d, COMMON + ["objectName", "chunkNum"])
    checks.string(d, "objectName")
    checks.integer(d, "chunkNum", minimum=1)


def v_box_invite(d):
    checks.members(d, COMMON + ["userRoleNodeId", "userRole", "userEmail", "userName", "userNotes",
                                "userCode", "cipher"])
    checks.integer(d, "userRoleNodeId", minimum=0)
    role = checks.integer(d, "userRole")
    if role not in ROLE_PERMS:
        raise Malformed('"userRole" %d is not a role of the provider' % role)
    checks.email(d, "userEmail")
    checks.upper_hex(d, "userName", blocks=True)
    checks.upper_hex(d, "userNotes", blocks=True)
    checks.upper_hex(d, "userCode", length=16)
    checks.recipe(d)


def v_delete_box(d):
    checks.members(d, COMMON + ["boxName"])
    checks.string(d, "boxName")


def v_pull(d):
    checks.members(d, COMMON + ["files", "users", "versions", "events"], optional=["boxTime"])
    if "boxTime" in d and d["boxTime"] != 1:
        raise Malformed('"boxTime" is present but not the number 1')
    for k in ("files", "users", "versions", "events"):
        checks.number_list(d, k)


VALIDATORS = {"newFile": v_new_file, "updateFile": v_update_file, "fileChunk": v_file_chunk,
              "event": v_event, "requestFile": v_request_file, "boxInvite": v_box_invite,
              "deleteBox": v_delete_box, "pull": v_pull}


# --- operations -----------------------------------------------------------------------

def new_file(srv, entry, d, box, member, _file):
    name = new_object_name()
    seq, rec = srv.store.add_record(box["id"], "files", srv.next_node(), {
        "name": d["name"], "perms": d["perms"], "objectName": name, "cipher": d["cipher"]})
    srv.store.add_object(name, box["id"], "file", seq)
    srv.notify(box["id"])
    return {"objectName": name}


def update_file(srv, entry, d, box, member, data):
    seq, _ = srv.store.record(box["id"], "files", d["nodeId"], d["fileId"])
    if seq is None:
        raise Refusal(CODE_UNKNOWN_OBJECT, "no file %d/%d in this box" % (d["nodeId"], d["fileId"]))
    sha = entry["files"]["file"]["sha1"]
    if d["chunkName"] != "1_" + sha:
        raise Refusal(CODE_CHUNK_MISMATCH, "chunk name %s does not match its bytes (SHA-1 %s)" % (d["chunkName"], sha))
    name = new_object_name()
    srv.store.put_chunk(name, 1, data, sha)
    seq, _ = srv.store.add_record(box["id"], "versions", srv.next_node(), {
        "fileNodeId": d["nodeId"], "fileId": d["fileId"], "size": d["size"], "modDate": d["modDate"],
        "chkSum": d["chkSum"], "email": member["email"], "parent": d["parent"], "objectName": name,
        "cipher": d["cipher"]})
    srv.store.add_object(name, box["id"], "version", seq)
    srv.notify(box["id"])
    return {"objectName": name}


def file_chunk(srv, entry, d, box, member, data):
    obj = srv.store.object(d["objectName"])
    if obj is None or obj["boxId"] != box["id"] or obj["kind"] != "version":
        raise Refusal(CODE_UNKNOWN_OBJECT, "no version object %s in this box" % d["objectName"])
    m = CHUNK_NAME.match(d["chunkName"])
    num, named = int(m.group(1)), m.group(2)
    sha = entry["files"]["file"]["sha1"]
    if named != sha:
        raise Refusal(CODE_CHUNK_MISMATCH, "chunk name %s does not match its bytes (SHA-1 %s)" % (d["chunkName"], sha))
    old = srv.store.chunk(d["objectName"], num)
    if old is not None and old["sha1"] != sha:
        raise Refusal(CODE_CHUNK_MISMATCH, "chunk %d of %s is stored with other bytes" % (num, d["objectName"]))
    if old is not None:
        entry["repeated"] = True
    srv.store.put_chunk(d["objectName"], num, data, sha)
    return {}


def event(srv, entry, d, box, member, data):
    t = d["type"]
    subject = str(d["subjectId"])
    if t in FILE_EVENTS:
        seq, _ = srv.store.record(box["id"], "files", d["subjectNodeId"], d["subjectId"])
        if seq is None:
            raise Refusal(CODE_UNKNOWN_OBJECT, "no file %d/%d in this box" % (d["subjectNodeId"], d["subjectId"]))
    elif t in VERSION_EVENTS:
        seq, _ = srv.store.record(box["id"], "versions", d["subjectNodeId"], d["subjectId"])
        if seq is None:
            raise Refusal(CODE_UNKNOWN_OBJECT, "no version %d/%d in this box" % (d["subjectNodeId"], d["subjectId"]))
        folder = os.path.join(srv.state_dir, "published")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "%d-%d-%d" % (box["id"], d["subjectNodeId"], d["subjectId"])), "wb") as f:
            f.write(data)
    else:
        seq, rec = srv.store.record(box["id"], "users", d["subjectNodeId"], d["subjectId"])
        if seq is None:
            raise Refusal(CODE_UNKNOWN_OBJECT, "no member %d/%d in this box" % (d["subjectNodeId"], d["subjectId"]))
        subject = rec["email"]
        if t == 0x10:
            role = int(d["detail2"])
            if role not in ROLE_PERMS:
                raise Refusal(CODE_UNKNOWN_OBJECT, "no role %d" % role)
            srv.store.set_member_role(box["id"], subject, role)
        elif t == 0x100:
            srv.store.set_member_role(box["id"], subject, 0)
    srv.store.add_record(box["id"], "events", srv.next_node(), {
        "type": t, "email": member["email"], "subject": subject, "subjectNodeId": d["subjectNodeId"],
        "detail1": d["detail1"], "detail2": d["detail2"], "cipher": d.get("cipher", "")})
    srv.notify(box["id"])
    return {}


def box_invite(srv, entry, d, box, member, _file):
    srv.store.set_member(box["id"], d["userEmail"], d["userCode"], d["userRole"], invited=True)
    srv.store.add_record(box["id"], "users", srv.next_node(), {
        "roleNodeId": d["userRoleNodeId"], "roleId": d["userRole"], "email": d["userEmail"],
        "name": d["userName"], "notes": d["userNotes"], "cipher": d["cipher"]})
    srv.notify(box["id"])
    return {}


def delete_box(srv, entry, d, box, member, _file):
    srv.store.delete_box(box["id"])
    srv.notify(box["id"])
    return {}


def pull(srv, entry, d, box, member, _file):
    known = {k: d[k] for k in ("users", "files", "versions", "events")}
    records, more = srv.store.pull(box["id"], known, int(srv.config()["pageSize"]))
    records = raw_records.take_raw(srv, box["id"]) + records
    entry["recordCount"] = len(records)
    return {"records": records, "hasMore": 1 if more else 0, "boxMicroTime": str(box["microTime"])}


def request_file(srv, entry, d, box, fault):
    obj = srv.store.object(d["objectName"])
    chunk = srv.store.chunk(d["objectName"], d["chunkNum"]) if obj is not None else None
    if obj is None or obj["boxId"] != box["id"] or obj["kind"] != "version" or chunk is None:
        raise Refusal(CODE_UNKNOWN_OBJECT, "no chunk %d of object %s in this box" % (d["chunkNum"], d["objectName"]))
    data = srv.store.read_chunk(d["objectName"], d["chunkNum"])
    headers = {"Check-Sum": crypto.sha1_hex(data)}
    if fault is not None and fault.kind == "checksum":
        if fault.spec.get("mode") == "missing":
            del headers["Check-Sum"]
        elif fault.spec.get("mode") == "lower":
            # As an HTTP/2 server sends it: the name in lower case; the digest too.
            headers = {"check-sum": headers["Check-Sum"].lower()}
        else:
            headers["Check-Sum"] = "0" * 40
    data, headers = dlfaults.spoil_chunk(fault, data, headers, entry)
    entry["reply"] = {"bytes": len(data), "checkSum": headers.get("Check-Sum", headers.get("check-sum"))}
    return web.Response(body=data, headers=headers, content_type="application/octet-stream")


HANDLERS = {"newFile": new_file, "updateFile": update_file, "fileChunk": file_chunk, "event": event,
            "boxInvite": box_invite, "deleteBox": delete_box, "pull": pull}
