"""The notification websocket at the provider URL followed by "vnws"."""

import asyncio
import base64
import binascii
import json

from aiohttp import WSMsgType, web

from . import crypto
from .store import ROLE_PERMS


class WsClient:
    def __init__(self, ws, entry):
        self.ws = ws
        self.id = entry["seq"]
        self.subscriptions = set()
        self.silent = False
        self.outbox = []
        self.flush_scheduled = False


def _send(srv, client, doc):
    """Queues one JSON document; documents queued in the same turn of the loop leave
    together in one text message."""
    if client.silent or client.ws.closed:
        return
    client.outbox.append(json.dumps(doc, separators=(",", ":")))
    if not client.flush_scheduled:
        client.flush_scheduled = True
        asyncio.get_event_loop().call_soon(lambda: asyncio.ensure_future(_flush(srv, client)))


async def _flush(srv, client):
    client.flush_scheduled = False
    if not client.outbox or client.ws.closed:
        client.outbox = []
        return
    text = "".join(client.outbox)
    client.outbox = []
    srv.new_entry("ws", None, op="send", connection=client.id, message=text)
    try:
        await client.ws.send_str(text)
    except (ConnectionError, RuntimeError):
        pass


def notify(srv, uid):
    for client in list(srv.ws_clients):
        if uid in client.subscriptions:
            _send(srv, client, [uid])


async def close_all(srv):
    for client in list(srv.ws_clients):
        try:
            await client.ws.close(code=1001)
        except Exception:
            pass


def _check_upgrade(request):
    h = request.headers
    problems = []
    if h.get("Upgrade", "").lower() != "websocket":
        problems.append('"Upgrade" is not websocket')
    if "upgrade" not in h.get("Connection", "").lower():
        problems.append('"Connection" lacks Upgrade')
    if h.get("Sec-WebSocket-Version") != "13":
        problems.append('"Sec-WebSocket-Version" is not 13')
    key = h.get("Sec-WebSocket-Key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            problems.append('"Sec-WebSocket-Key" is not 16 bytes in Base64')
    except (binascii.Error, ValueError):
        problems.append('"Sec-WebSocket-Key" is not Base64')
    if not h.get("Host"):
        problems.append('"Host" is missing')
    return key, problems


async def handle(srv, request):
    entry = srv.new_entry("ws", request, op="upgrade", headers=dict(request.headers))
    key, problems = _check_upgrade(request)
    if problems:
        srv.violation(entry, "; ".join(problems))
        entry["reply"] = {"http": 400}
        return web.Response(status=400, text="bad upgrade request")
    fault = srv.take_fault(entry, "ws", "upgrade", kinds={"ws404", "wsBadAccept", "wsClose", "wsSilent"})
    if fault is not None and fault.kind == "ws404":
        entry["reply"] = {"http": 404}
        return web.Response(status=404, text="no websocket here")
    if fault is not None and fault.kind == "wsBadAccept":
        wrong = crypto.ws_accept(key + "x")
        entry["reply"] = {"http": 101, "accept": wrong}
        return web.Response(status=101, headers={"Upgrade": "websocket", "Connection": "Upgrade",
                                                 "Sec-WebSocket-Accept": wrong})
    ws = web.WebSocketResponse(autoclose=False, autoping=True, max_msg_size=1 << 20)
    await ws.prepare(request)
    entry["reply"] = {"http": 101, "accept": crypto.ws_accept(key)}
    client = WsClient(ws, entry)
    srv.ws_clients.add(client)
    pinger = None
    try:
        if fault is not None and fault.kind == "wsClose":
            await ws.close(code=int(fault.spec.get("closeCode", 1000)))
            srv.new_entry("ws", None, op="serverClose", connection=client.id)
            return ws
        if fault is not None and fault.kind == "wsSilent":
            client.silent = True
        else:
            pinger = asyncio.ensure_future(_ping_loop(srv, client))
        while True:
            # not "async for": it stops before handing out the peer's close frame
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                await _on_text(srv, client, msg.data)
            elif msg.type == WSMsgType.CLOSE:
                srv.new_entry("ws", None, op="close", connection=client.id, code=msg.data, reason=msg.extra)
                await ws.close(code=msg.data or 1000, message=(msg.extra or "").encode("utf-8"))
                break
            elif msg.type == WSMsgType.BINARY:
                e = srv.new_entry("ws", None, op="binary", connection=client.id)
                srv.violation(e, "binary websocket message")
            elif msg.type in (WSMsgType.ERROR, WSMsgType.CLOSED, WSMsgType.CLOSING):
                break
    finally:
        if pinger:
            pinger.cancel()
        srv.ws_clients.discard(client)
    return ws


async def _ping_loop(srv, client):
    while not client.ws.closed:
        await asyncio.sleep(float(srv.config()["pingInterval"]))
        if client.ws.closed or client.silent:
            return
        try:
            await client.ws.ping(b"vn")
            srv.new_entry("ws", None, op="ping", connection=client.id)
        except (ConnectionError, RuntimeError):
            return


def _frame_header(first, last, length):
    """An unmasked server frame header: text for the first fragment, continuation after."""
    b0 = (0x80 if last else 0) | (0x1 if first else 0x0)
    if length < 126:
        return bytes([b0, length])
    if length < 1 << 16:
        return bytes([b0, 126]) + length.to_bytes(2, "big")
    return bytes([b0, 127]) + length.to_bytes(8, "big")


async def _flood(srv, client, total, frame):
    """One text message of `total` bytes in fragments of `frame` bytes, written
    straight to the connection (the websocket library sends whole messages only)."""
    transport = client.ws._writer.transport
    srv.new_entry("ws", None, op="flood", connection=client.id, bytes=total)
    sent = 0
    first = True
    while sent < total:
        n = min(frame, total - sent)
        last = sent + n >= total
        if first:
            body = b'["' + b"x" * max(0, n - 2)
        elif last:
            body = b"x" * max(0, n - 2) + b'"]'
        else:
            body = b"x" * n
        transport.write(_frame_header(first, last, len(body)) + body)
        sent += n
        first = False
        await asyncio.sleep(0)


async def _on_text(srv, client, text):
    entry = srv.new_entry("ws", None, op="message", connection=client.id, message=text)
    try:
        msg = json.loads(text)
    except ValueError:
        srv.violation(entry, "websocket message is not JSON")
        return
    entry["data"] = msg
    op = msg.get("op") if isinstance(msg, dict) else None
    entry["wsOp"] = op
    if op == "subscribe":
        boxes = msg.get("boxes")
        if set(msg) != {"op", "boxes"} or not isinstance(boxes, list) or len(boxes) != 1:
            srv.violation(entry, 'subscribe is not {"op","boxes"} with exactly one box')
            return
        b = boxes[0]
        if (not isinstance(b, dict) or set(b) != {"uid", "email", "accessCode", "boxId"} or
                not isinstance(b["uid"], str) or not isinstance(b["email"], str) or
                not isinstance(b["accessCode"], str) or not isinstance(b["boxId"], int) or
                isinstance(b["boxId"], bool)):
            srv.violation(entry, 'subscribe box is not {"uid","email","accessCode","boxId"} with their types')
            return
        if client.silent:
            return
        fault = srv.take_fault(entry, "ws", "subscribe", kinds={"refuse", "wsClose", "wsFlood"})
        if fault is not None and fault.kind == "wsFlood":
            await _flood(srv, client, int(fault.spec.get("bytes", 3 << 20)), int(fault.spec.get("frame", 1 << 16)))
            fault = None
        if fault is not None and fault.kind == "wsClose":
            await client.ws.close(code=int(fault.spec.get("closeCode", 1000)))
            srv.new_entry("ws", None, op="serverClose", connection=client.id)
            return
        status = _subscription_status(srv, b)
        if fault is not None:
            status = fault.spec.get("status", "refused")
        if status == "ok":
            client.subscriptions.add(b["uid"])
        else:
            client.subscriptions.discard(b["uid"])
        entry["status"] = status
        _send(srv, client, [{"uid": b["uid"], "status": status}])
    elif op == "unsubscribe":
        boxes = msg.get("boxes")
        if set(msg) != {"op", "boxes"} or not isinstance(boxes, list) or not all(isinstance(u, str) for u in boxes):
            srv.violation(entry, 'unsubscribe is not {"op","boxes":[uid,...]}')
            return
        for uid in boxes:
            client.subscriptions.discard(uid)
    elif op == "logout":
        if set(msg) != {"op"}:
            srv.violation(entry, 'logout is not {"op":"logout"}')
            return
        client.subscriptions.clear()
    else:
        srv.violation(entry, "unknown websocket operation %r" % op)


def _subscription_status(srv, b):
    box = srv.store.box(b["boxId"])
    if box is None or box["deleted"]:
        return "unknown box"
    if crypto.box_uid(srv.provider_url, box["id"]) != b["uid"]:
        return "wrong uid"
    member = srv.store.member(box["id"], b["email"])
    if member is None or member["accessCode"] != b["accessCode"] or not ROLE_PERMS.get(member["roleId"], 0) & 1:
        return "denied"
    return "ok"
