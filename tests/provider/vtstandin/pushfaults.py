"""Holding a box push ("hold" on newFile, updateFile, fileChunk or event), and
the control routes that show what a box stores: its records of one kind with
their stored chunks, and the plain size and SHA-1 of a version object.

{"kind": "hold", "op": OP, "when": "before"|"after", "chunk"?: n, "boxId"?: id, "ms"?: ms}

"before" holds the request before it is carried out; a request whose client
has gone meanwhile is not carried out. "after" carries it out and then holds
the reply. The hold ends when "ms" passed or the fault is released
(POST /_control/faults/<id>/release). While held the log entry has "held": true.
For fileChunk, "chunk" is the number in front of "chunkName"."""

import asyncio
import hashlib
import json

from . import crypto, dlfaults
from .checks import Malformed

WHENS = ("before", "after")


def validate(spec):
    if isinstance(spec, dict) and spec.get("kind") == "hold" and "when" in spec and spec["when"] not in WHENS:
        raise Malformed('"when" of a "hold" fault is "before" or "after"')


def chunk_of(data):
    """The chunk number a push names: "chunkNum", or the number in front of "chunkName"."""
    if not isinstance(data, dict):
        return None
    if isinstance(data.get("chunkNum"), int):
        return data["chunkNum"]
    name = data.get("chunkName")
    if isinstance(name, str) and "_" in name and name.split("_", 1)[0].isdigit():
        return int(name.split("_", 1)[0])
    return None


def _client_gone(request):
    return request.transport is None or request.transport.is_closing()


async def hold(srv, request, entry, fault):
    """Waits until the fault is released or its "ms" passed. True when the client is still there."""
    entry["held"] = True
    events = dlfaults._events(srv)
    ev = events.setdefault(fault.id, asyncio.Event())
    timeout = fault.spec.get("ms")
    try:
        await asyncio.wait_for(ev.wait(), None if timeout is None else timeout / 1000.0)
    except asyncio.TimeoutError:
        pass
    events.pop(fault.id, None)
    entry["held"] = False
    if _client_gone(request):
        entry["clientGone"] = True
        return False
    return True


def records_of(srv, box_id, kind):
    """GET /_control/records?boxId=&kind=: the box's stored records of one kind."""
    rows = srv.store.db.execute("select body from records where boxId = ? and kind = ? order by seq",
                                (box_id, kind)).fetchall()
    out = []
    for r in rows:
        body = json.loads(r["body"])
        item = {"node": int(body["nodeId"]), "id": int(body["id"]),
                "objectName": body.get("objectName", ""), "cipher": body.get("cipher", "")}
        if kind == "versions":
            item["fileNode"] = int(body.get("fileNodeId", "0"))
            item["fileId"] = int(body.get("fileId", "0"))
            item["size"] = body.get("size", "")
            item["chkSum"] = body.get("chkSum", "")
        if kind == "events":
            item["type"] = int(body.get("type", "0"))
            item["subject"] = body.get("subject", "")
            item["subjectNode"] = int(body.get("subjectNodeId", "0"))
            item["detail1"] = body.get("detail1", "")
            item["detail2"] = body.get("detail2", "")
        if kind == "files":
            item["perms"] = body.get("perms", "")
            item["name"] = body.get("name", "")
        item["chunks"] = [c["num"] for c in srv.store.chunks(item["objectName"])] if item["objectName"] else []
        # The record as a pull reply carries it (for a reply fault that holds others back).
        item["body"] = body
        out.append(item)
    return {"records": out}


def plain_of(srv, body):
    """POST /_control/plain {objectName, boxKey}: size and SHA-1 of the version's
    chunks decrypted in order with the stand-in's own AES."""
    name, key = body.get("objectName"), body.get("boxKey")
    if not isinstance(name, str) or not isinstance(key, str):
        raise Malformed('plain needs "objectName" and "boxKey"')
    obj = srv.store.object(name)
    if obj is None or obj["kind"] != "version":
        raise Malformed("no version object %s" % name)
    rec = srv.store.record_by_seq(obj["recordSeq"])
    iv = rec["cipher"].split("|", 1)[1]
    digest, size, nums = hashlib.sha1(), 0, []
    for c in srv.store.chunks(name):
        plain = crypto.aes_cbc_decrypt(key, iv, srv.store.read_chunk(name, c["num"]))
        digest.update(plain)
        size += len(plain)
        nums.append(c["num"])
    return {"size": size, "sha1": digest.hexdigest(), "chunks": nums}
