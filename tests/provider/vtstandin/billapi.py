"""Signed-bill registrations ("newTransaction" with protocol "B") and the enforced
documents ("requestEnforced", served at GET /enforced/<name>)."""

import base64
import io
import time
import zipfile

from aiohttp import web

from . import checks, crypto
from .checks import Malformed

# A "B" registration with "days" 0 does not expire.
NO_EXPIRY_DAYS = 365 * 1000


def _packages(srv):
    if not hasattr(srv, "bill_packages"):
        srv.bill_packages = {}
    return srv.bill_packages


def _enforced(srv):
    if not hasattr(srv, "enforced_docs"):
        srv.enforced_docs = []
    return srv.enforced_docs


def new_bill_transaction(srv, entry, session, inner, files, reply):
    what = "newTransaction data"
    checks.members(inner, ["recipientAddress", "subject", "keyAndHash", "days", "commAddress", "clearingKeyId",
                           "protocol"], what=what)
    checks.email(inner, "recipientAddress", what)
    checks.string(inner, "subject", what)
    checks.upper_hex(inner, "keyAndHash", what)
    days = checks.integer(inner, "days", what, minimum=0)
    checks.string(inner, "commAddress", what)
    key_id = checks.string(inner, "clearingKeyId", what)
    if key_id not in srv.keys.clearing:
        raise Malformed("unknown clearing key id %r" % key_id)
    try:
        plain = crypto.rsa_decrypt(srv.keys.clearing[key_id], inner["keyAndHash"])
    except ValueError:
        raise Malformed('"keyAndHash" does not decrypt with clearing key %s' % key_id)
    if len(plain) != 64:
        raise Malformed('"keyAndHash" holds %d bytes, not document key and digest hash (64)' % len(plain))
    package = None
    if "file" in files:
        raw = files["file"][0]
        try:
            with zipfile.ZipFile(io.BytesIO(raw)) as z:
                entries = [{"name": i.filename, "sha256": crypto.sha256_hex(z.read(i.filename)).upper(),
                            "size": i.file_size} for i in z.infolist()]
        except zipfile.BadZipFile:
            raise Malformed("the file part of a signed-bill registration is not a ZIP archive")
        package = {"size": len(raw), "entries": entries}
    tid = srv.store.add_transaction(session["accountId"], crypto.hexu(plain[:32]), crypto.hexu(plain[32:]),
                                    inner["recipientAddress"], inner["subject"], inner["commAddress"],
                                    "B", key_id, days if days > 0 else NO_EXPIRY_DAYS)
    if package is not None:
        _packages(srv)[tid] = package
    entry["tid"] = tid
    return reply(srv, entry, {"status": "OK", "tids": [str(tid)]})


def transaction_extras(srv, t):
    """What the control interface adds to a listed transaction: the key, and the package of a "B" one."""
    return {"containerKey": t["containerKey"], "package": _packages(srv).get(t["tid"])}


def request_enforced(srv, entry, session, encoded):
    files = []
    for d in _enforced(srv):
        digest = crypto.sha256_hex(d["bytes"])
        if d.get("wrongHash"):
            digest = crypto.sha256_hex(d["bytes"] + b"x")
        if d.get("hashCase") == "upper":
            digest = digest.upper()
        elif d.get("hashCase") == "lower":
            digest = digest.lower()
        files.append({"file": d["name"], "url": d.get("url") or srv.provider_url + "enforced/" + d["name"],
                      "hash": digest})
    entry["enforced"] = [f["file"] for f in files]
    return encoded(srv, entry, session, {"files": files})


def set_enforced(srv, body):
    """POST /_control/enforced: {"files": [{"name", "text" or "base64", "wrongHash", "hashCase", "url"}]}."""
    if not isinstance(body, dict) or not isinstance(body.get("files"), list):
        raise Malformed('enforced documents need "files", an array')
    docs = []
    for f in body["files"]:
        if not isinstance(f, dict) or not isinstance(f.get("name"), str) or not f["name"]:
            raise Malformed('every enforced document needs a "name"')
        if isinstance(f.get("base64"), str):
            data = base64.b64decode(f["base64"])
        elif isinstance(f.get("text"), str):
            data = f["text"].encode("utf-8")
        else:
            raise Malformed('enforced document %r needs "text" or "base64"' % f["name"])
        docs.append({"name": f["name"], "bytes": data, "wrongHash": bool(f.get("wrongHash")),
                     "hashCase": f.get("hashCase", "upper"), "url": f.get("url")})
    srv.enforced_docs = docs
    return {"files": [{"name": d["name"], "sha256": crypto.sha256_hex(d["bytes"]).upper()} for d in docs]}


async def serve_enforced(srv, request):
    entry = srv.new_entry("enforced", request)
    name = request.path[len("/enforced/"):]
    entry["file"] = name
    for d in _enforced(srv):
        if d["name"] == name:
            return web.Response(status=200, body=d["bytes"], content_type="application/octet-stream")
    return web.Response(status=404, text="not found")
