"""Download faults: restricting a fault to one chunk number or one box, and the
kinds that hold a chunk download half-way ("hold") or spoil the chunk that is
sent while its Check-Sum still matches the spoiled bytes ("corruptChunk")."""

import asyncio
import os

from aiohttp import web

from . import crypto
from .checks import Malformed

KINDS = {"hold", "corruptChunk"}
CORRUPT_MODES = ("flip", "cut", "extend")


def validate(spec):
    """Checks the members that belong to these faults; raises Malformed."""
    if not isinstance(spec, dict):
        return
    for key in ("chunk", "boxId"):
        if key in spec and (not isinstance(spec[key], int) or isinstance(spec[key], bool)):
            raise Malformed('fault "%s" must be a number' % key)
    if "objectName" in spec and not isinstance(spec["objectName"], str):
        raise Malformed('fault "objectName" must be a text')
    kind = spec.get("kind")
    if kind == "corruptChunk":
        if spec.get("mode") not in CORRUPT_MODES:
            raise Malformed('a "corruptChunk" fault needs "mode" out of ' + ", ".join(CORRUPT_MODES))
        n = spec.get("bytes", 16)
        if not isinstance(n, int) or n < 1:
            raise Malformed('"bytes" of a "corruptChunk" fault must be a number >= 1')
    if kind == "hold" and "ms" in spec and (not isinstance(spec["ms"], int) or spec["ms"] < 0):
        raise Malformed('"ms" of a "hold" fault must be a number >= 0')


def restricted_out(fault, entry):
    """True when the fault names a "chunk", "boxId" or "objectName" that this request does not carry."""
    data = entry.get("data")
    data = data if isinstance(data, dict) else {}
    from .pushfaults import chunk_of
    if "chunk" in fault.spec and chunk_of(data) != fault.spec["chunk"]:
        return True
    if "boxId" in fault.spec and data.get("boxId") != fault.spec["boxId"]:
        return True
    if "objectName" in fault.spec and data.get("objectName") != fault.spec["objectName"]:
        return True
    return False


def spoil_chunk(fault, body, headers, entry):
    """The chunk body and headers to send for a requestFile under this fault."""
    if fault is None:
        return body, headers
    if fault.kind == "corruptChunk":
        n = fault.spec.get("bytes", 16)
        mode = fault.spec["mode"]
        if mode == "flip":
            mid = len(body) // 2
            end = min(len(body), mid + n)
            body = body[:mid] + bytes(b ^ 0xFF for b in body[mid:end]) + body[end:]
        elif mode == "cut":
            body = body[:max(0, len(body) - n)]
        else:
            body = body + os.urandom(n)
        headers = dict(headers)
        headers["Check-Sum"] = crypto.sha1_hex(body)
        entry["spoiled"] = {"mode": mode, "bytes": n}
    elif fault.kind == "hold":
        entry["_hold"] = fault
    return body, headers


def _events(srv):
    if not hasattr(srv, "dl_holds"):
        srv.dl_holds = {}
    return srv.dl_holds


def release(srv, fault_id):
    """Ends the silence of a held download (POST /_control/faults/<id>/release)."""
    ev = _events(srv).setdefault(fault_id, asyncio.Event())
    ev.set()
    return {"released": fault_id}


async def finish(srv, request, entry, resp):
    """Sends a held response: half the body, then nothing until "ms" passed or
    the fault is released, then the connection is cut."""
    fault = entry.pop("_hold", None)
    if fault is None:
        return resp
    body = resp.body if isinstance(resp.body, (bytes, bytearray)) else b""
    headers = {k: v for k, v in resp.headers.items() if k.lower() != "content-length"}
    sr = web.StreamResponse(status=resp.status, headers=headers)
    sr.content_length = len(body)
    await sr.prepare(request)
    await sr.write(bytes(body[:len(body) // 2]))
    entry["held"] = True
    ev = _events(srv).setdefault(fault.id, asyncio.Event())
    timeout = fault.spec.get("ms")
    try:
        await asyncio.wait_for(ev.wait(), None if timeout is None else timeout / 1000.0)
    except asyncio.TimeoutError:
        pass
    _events(srv).pop(fault.id, None)
    if request.transport is not None:
        request.transport.abort()
    return sr
