"""What the box's published events carried: the listing behind GET /_control/published.

Each accepted published event (type 0x80) left its file part in the state
folder's "published/" as "<box>-<version node>-<version id>"; the link is the
event record's detail1."""

import hashlib
import json
import os


def _event_link(srv, box_id, node_id, version_id):
    """detail1 of the newest published event of that version, "" when none is stored."""
    rows = srv.store.db.execute(
        "select body from records where boxId = ? and kind = 'events' order by seq desc", (box_id,)).fetchall()
    for row in rows:
        body = json.loads(row["body"])
        if body.get("type") == str(0x80) and body.get("subjectNodeId") == str(node_id) \
                and body.get("subject") == str(version_id):
            return body.get("detail1", "")
    return ""


def listing(srv):
    """{"published": [{"boxId", "versionNodeId", "versionId", "link", "size", "sha1"}]}, ordered by name."""
    folder = os.path.join(srv.state_dir, "published")
    out = []
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for name in names:
        parts = name.split("-")
        if len(parts) != 3 or not all(p.isdigit() for p in parts):
            continue
        box_id, node_id, version_id = (int(p) for p in parts)
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        out.append({"boxId": box_id, "versionNodeId": node_id, "versionId": version_id,
                    "link": _event_link(srv, box_id, node_id, version_id),
                    "size": len(data), "sha1": hashlib.sha1(data).hexdigest()})
    return {"published": out}
