"""The update server: the update information ("update.json"), its signature
("update.json.sig") and the packages ("pkg/<name>") on the host
update.vantoro.test, set by tests through POST /_control/updates."""

import asyncio
import base64
import json
import os

from aiohttp import web

from . import crypto
from .checks import Malformed

from .ca import UPDATE_HOST  # noqa: E402,F401
KIND_HTTP = "http"
# The update signing keys by index (keys/update-sig-N).
SIG_INDEXES = (1, 2)
DEFAULT_SIG_INDEX = 2


def default_info():
    return json.dumps({"vantoro": {"name": "Vantoro", "linux deb": {"64": []}, "linux rpm": {"64": []}}},
                      indent=2).encode("utf-8")


def load_keys(folder):
    return crypto.LazyPrivateKeys({i: os.path.join(folder, "update-sig-%d.key.hex" % i) for i in SIG_INDEXES})


def _state(srv):
    if not hasattr(srv, "updates"):
        srv.updates = {"info": default_info(), "packages": {}, "sig": None, "sigIndex": DEFAULT_SIG_INDEX}
    return srv.updates


def signature(srv, info_bytes, index):
    """"<index>|<signature>": PKCS#1 v1.5 SHA-256 over the upper-case hex SHA-256 of the bytes."""
    digest = crypto.sha256_hex(info_bytes).upper()
    return "%d|%s" % (index, crypto.rsa_sign(srv.update_keys[index], digest))


def validate_fault(spec):
    if spec.get("kind") == KIND_HTTP:
        status = spec.get("status")
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
            raise Malformed('an "http" fault needs a "status" from 100 to 599')


def set_updates(srv, body):
    """POST /_control/updates: {"info": text or object, "packages": {name: base64 or {"file": path}},
    "sig": text that replaces the signature (null: signed), "sigIndex": 1 or 2}."""
    if not isinstance(body, dict):
        raise Malformed("updates need an object")
    st = _state(srv)
    if "info" in body:
        info = body["info"]
        if isinstance(info, str):
            st["info"] = info.encode("utf-8")
        elif isinstance(info, (dict, list)):
            st["info"] = json.dumps(info, indent=2).encode("utf-8")
        else:
            raise Malformed('"info" must be a text or JSON')
    if "packages" in body:
        if not isinstance(body["packages"], dict):
            raise Malformed('"packages" must be an object')
        packages = {}
        for name, value in body["packages"].items():
            if isinstance(value, str):
                packages[name] = base64.b64decode(value)
            elif isinstance(value, dict) and isinstance(value.get("file"), str):
                packages[name] = {"file": value["file"], "size": os.path.getsize(value["file"])}
            else:
                raise Malformed("package %r must be Base64 or {\"file\": path}" % name)
        st["packages"] = packages
    if "sig" in body:
        if body["sig"] is not None and not isinstance(body["sig"], str):
            raise Malformed('"sig" must be a text or null')
        st["sig"] = body["sig"]
    if "sigIndex" in body:
        if body["sigIndex"] not in SIG_INDEXES:
            raise Malformed('"sigIndex" must be one of %s' % (SIG_INDEXES,))
        st["sigIndex"] = body["sigIndex"]
    out = {"sha256": crypto.sha256_hex(st["info"]).upper(), "sig": _current_sig(srv), "packages": {}}
    for name, data in st["packages"].items():
        if isinstance(data, dict):
            out["packages"][name] = {"size": data["size"]}
        else:
            out["packages"][name] = {"size": len(data), "sha256": crypto.sha256_hex(data).upper()}
    return out


def _current_sig(srv):
    st = _state(srv)
    return st["sig"] if st["sig"] is not None else signature(srv, st["info"], st["sigIndex"])


async def handle(srv, request):
    path = request.path
    if path == "/update.json":
        op = "info"
    elif path == "/update.json.sig":
        op = "sig"
    elif path.startswith("/pkg/"):
        op = "package"
    else:
        op = "unknown"
    entry = srv.new_entry("update", request, op=op)
    if request.method != "GET" or op == "unknown":
        srv.violation(entry, "no such update server request: %s %s" % (request.method, path))
        return web.Response(status=404, text="not found")
    st = _state(srv)
    fault = srv.take_fault(entry, "update", op)
    if fault is not None and fault.kind == KIND_HTTP:
        return web.Response(status=fault.spec["status"], text="<html><body>error</body></html>",
                            content_type="text/html")
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    if op == "info":
        resp = web.Response(status=200, body=st["info"], content_type="application/json")
    elif op == "sig":
        resp = web.Response(status=200, text=_current_sig(srv), content_type="text/plain")
    else:
        name = path[len("/pkg/"):]
        entry["package"] = name
        data = st["packages"].get(name)
        if data is None:
            return web.Response(status=404, text="not found")
        if isinstance(data, dict):
            if entry.pop("_cut", False):
                entry["cut"] = True
                with open(data["file"], "rb") as f:
                    return await srv.cut_response(request, web.Response(body=f.read()))
            return web.FileResponse(data["file"], headers={"Content-Type": "application/octet-stream"})
        resp = web.Response(status=200, body=data, content_type="application/octet-stream")
    if entry.pop("_cut", False):
        entry["cut"] = True
        return await srv.cut_response(request, resp)
    return resp
