"""Records put into a box through the control interface ("POST /_control/records").

Without "raw" they are stored like records that members posted: for seeding a
box quickly, and for records no member could post (any node and id). With
"raw" they are sent exactly as given, ahead of the stored records, in the
box's next pull replies: for replies no correct provider would send."""

import json

from .checks import Malformed
from .store import micro_now

KINDS = ("users", "files", "versions", "events")


def _raw_queue(srv):
    queue = getattr(srv, "_raw_replies", None)
    if queue is None:
        queue = srv._raw_replies = {}
    return queue


def _number(value, name, minimum):
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        raise Malformed('"%s" must be a number >= %d' % (name, minimum))
    return value


def post(srv, body):
    if not isinstance(body, dict):
        raise Malformed("records body is not an object")
    box_id = _number(body.get("boxId"), "boxId", 1)
    box = srv.store.box(box_id)
    if box is None:
        raise Malformed("no box %d" % box_id)
    records = body.get("records")
    if not isinstance(records, list):
        raise Malformed('"records" must be an array')
    if body.get("raw"):
        count = _number(body.get("count", 1), "count", 1)
        _raw_queue(srv).setdefault(box_id, []).append({"records": records, "left": count})
        srv.notify(box_id)
        return {"queued": len(records), "count": count}
    stored = []
    db = srv.store.db
    db.execute("begin")
    try:
        for rec in records:
            stored.append(_store_one(srv, box_id, rec))
        db.execute("commit")
    except BaseException:
        db.execute("rollback")
        raise
    srv.notify(box_id)
    return {"records": [{"table": r["table"], "nodeId": r["nodeId"], "id": r["id"]} for r in stored]}


def _store_one(srv, box_id, rec):
    if not isinstance(rec, dict) or rec.get("table") not in KINDS:
        raise Malformed('every record needs a "table" out of ' + ", ".join(KINDS))
    kind = rec["table"]
    body = {k: v for k, v in rec.items() if k not in ("table", "nodeId", "id")}
    if "nodeId" not in rec and "id" not in rec:
        _seq, full = srv.store.add_record(box_id, kind, srv.next_node(), body)
        return full
    if "nodeId" not in rec or "id" not in rec:
        raise Malformed('a record gives both "nodeId" and "id" or neither')
    node = _number(int(rec["nodeId"]) if isinstance(rec["nodeId"], str) and rec["nodeId"].isdigit()
                   else rec["nodeId"], "nodeId", 1)
    rec_id = _number(int(rec["id"]) if isinstance(rec["id"], str) and rec["id"].isdigit() else rec["id"], "id", 1)
    full = {"table": kind, "nodeId": str(node), "id": str(rec_id)}
    if "microTime" not in body:
        full["microTime"] = str(micro_now())
    for k, v in body.items():
        full[k] = str(v)
    db = srv.store.db
    db.execute("insert into records (boxId, kind, nodeId, id, body) values (?, ?, ?, ?, ?)",
               (box_id, kind, node, rec_id, json.dumps(full)))
    # Later records of that node are numbered after it.
    db.execute("insert into counters (kind, nodeId, last) values (?, ?, ?) on conflict (kind, nodeId) "
               "do update set last = max(last, excluded.last)", (kind, node, rec_id))
    return full


def take_raw(srv, box_id):
    """The raw records that go first into this pull reply of the box."""
    pending = _raw_queue(srv).get(box_id)
    if not pending:
        return []
    out = []
    for batch in pending:
        out.extend(batch["records"])
        batch["left"] -= 1
    pending[:] = [b for b in pending if b["left"] > 0]
    return out
