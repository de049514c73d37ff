"""The control interface for tests, under /_control/ on the stand-in's own port.
Every request needs the header "X-Control-Token" with the token of the ready file."""

import asyncio
import hmac
import json

from aiohttp import web

from . import billapi, crypto, records
from . import published as _published
from .checks import Malformed


def _json(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


async def _body(request):
    if not request.can_read_body:
        return {}
    try:
        return json.loads(await request.text() or "{}")
    except ValueError:
        raise Malformed("control body is not JSON")


def _public_entry(e):
    return {k: v for k, v in e.items() if not k.startswith("_")}


async def handle(srv, request):
    token = request.headers.get("X-Control-Token", "")
    if not hmac.compare_digest(token, srv.control_token):
        return _json({"error": "missing or wrong X-Control-Token"}, 403)
    route = (request.method, request.path[len("/_control/"):].rstrip("/"))
    try:
        return await _route(srv, request, route)
    except Malformed as e:
        return _json({"error": str(e)}, 400)


async def _route(srv, request, route):
    method, path = route
    if route == ("GET", "info"):
        info = srv.ready_info()
        info["config"] = srv.config()
        return _json(info)
    if route == ("GET", "log"):
        since = int(request.query.get("since", "0"))
        endpoint = request.query.get("endpoint")
        op = request.query.get("op")
        entries = [_public_entry(e) for e in srv.log[since:]
                   if (endpoint is None or e.get("endpoint") == endpoint) and (op is None or e.get("op") == op)]
        return _json({"entries": entries, "next": len(srv.log)})
    if route == ("POST", "log/clear"):
        srv.log.clear()
        srv.violations.clear()
        return _json({})
    if route == ("GET", "violations"):
        return _json({"violations": srv.violations})
    if method == "POST" and path.startswith("faults/") and path.endswith("/release"):
        from . import dlfaults
        fault_id = path[len("faults/"):-len("/release")]
        if not fault_id.isdigit():
            raise Malformed("release needs a fault id")
        return _json(dlfaults.release(srv, int(fault_id)))
    if route == ("GET", "faults"):
        return _json({"faults": [f.describe() for f in srv.faults]})
    if route == ("POST", "faults"):
        body = await _body(request)
        specs = body if isinstance(body, list) else [body]
        added = [srv.add_fault(s).describe() for s in specs]
        return _json({"faults": added})
    if route in (("DELETE", "faults"), ("POST", "faults/clear")):
        srv.faults.clear()
        return _json({})
    if route == ("GET", "config"):
        return _json(srv.config())
    if route == ("POST", "config"):
        body = await _body(request)
        if not isinstance(body, dict):
            raise Malformed("config body is not an object")
        return _json(srv.set_config(body))
    if route == ("POST", "providerlist"):
        body = await _body(request)
        if not isinstance(body, dict) or "list" not in body:
            raise Malformed("providerlist body needs \"list\" (an object, or null for the stand-in itself)")
        srv.provider_list = body["list"]
        from . import site
        return _json({"list": site.current_list(srv)})
    if route == ("POST", "accounts"):
        body = await _body(request)
        for k in ("userName", "password", "email"):
            if not isinstance(body.get(k), str) or not body[k]:
                raise Malformed("account needs %r" % k)
        acc_id = srv.store.add_account(body["userName"], body["password"], body["email"],
                                       body.get("realName", ""), body.get("emails"))
        return _json({"id": acc_id})
    if route == ("GET", "accounts"):
        return _json({"accounts": [{"id": a["id"], "userName": a["userName"], "mainEmail": a["mainEmail"],
                                    "realName": a["realName"], "emails": json.loads(a["emails"]),
                                    "boxList": json.loads(a["boxList"])} for a in srv.store.accounts()]})
    if route == ("POST", "identities"):
        body = await _body(request)
        return _json(_add_identity(srv, body))
    if route == ("GET", "boxes"):
        out = []
        for b in srv.store.boxes():
            out.append({"id": b["id"], "uid": crypto.box_uid(srv.provider_url, b["id"]),
                        "uidHex": crypto.box_uid_hex(srv.provider_url, b["id"]),
                        "objectName": b["objectName"], "microTime": b["microTime"], "deleted": bool(b["deleted"]),
                        "members": [{"email": m["email"], "roleId": m["roleId"], "accessCode": m["accessCode"]}
                                    for m in srv.store.members(b["id"])]})
        return _json({"boxes": out})
    if route == ("GET", "mails"):
        return _json({"mails": [{"sender": m["sender"], "recipients": json.loads(m["recipients"]),
                                 "mime": m["mime"]} for m in srv.store.mails()]})
    if route == ("GET", "transactions"):
        return _json({"transactions": [{"tid": t["tid"], "recipient": t["recipient"], "subject": t["subject"],
                                        "protocol": t["protocol"], "containerHash": t["containerHash"],
                                        "clearingKeyId": t["clearingKeyId"], "expires": t["expires"],
                                        **billapi.transaction_extras(srv, t)}
                                       for t in srv.store.transactions()]})
    if route == ("POST", "enforced"):
        return _json(billapi.set_enforced(srv, await _body(request)))
    if route == ("POST", "updates"):
        from . import updateapi
        return _json(updateapi.set_updates(srv, await _body(request)))
    if route == ("GET", "ws"):
        return _json({"connections": [{"id": c.id, "subscriptions": sorted(c.subscriptions), "silent": c.silent,
                                       "closed": c.ws.closed} for c in srv.ws_clients]})
    if route == ("POST", "ws/drop"):
        from . import e2e
        return _json({"dropped": await e2e.drop_websockets(srv)})
    # The files that published events carried, with their links.
    if route == ("GET", "published"):
        return _json(_published.listing(srv))
    if route == ("POST", "notify"):
        body = await _body(request)
        if not isinstance(body.get("boxId"), int):
            raise Malformed("notify needs a numeric \"boxId\"")
        srv.notify(body["boxId"])
        return _json({})
    if route == ("GET", "records"):
        from . import pushfaults
        if not request.query.get("boxId", "").isdigit() or \
                request.query.get("kind") not in ("users", "files", "versions", "events"):
            raise Malformed("records needs a numeric boxId and a kind")
        return _json(pushfaults.records_of(srv, int(request.query["boxId"]), request.query["kind"]))
    if route == ("POST", "plain"):
        from . import pushfaults
        return _json(pushfaults.plain_of(srv, await _body(request)))
    if route == ("POST", "records"):
        return _json(records.post(srv, await _body(request)))
    if route == ("POST", "shutdown"):
        asyncio.get_event_loop().call_later(0.05, srv.request_shutdown)
        return _json({})
    return _json({"error": "no control route %s %s" % route}, 404)


def _add_identity(srv, body):
    fields = ["publicKey", "keyDate", "ownerName", "ownerOrganisation", "ownerType", "authLevel"]
    if not isinstance(body.get("keyId"), int) or body["keyId"] < 2:
        raise Malformed("identity needs a \"keyId\" >= 2")
    acc = srv.store.account_by_name(body.get("userName", ""))
    if acc is None:
        raise Malformed("identity needs the \"userName\" of an account")
    for k in fields:
        if not isinstance(body.get(k), str):
            raise Malformed("identity needs %r" % k)
    ident_hash = crypto.sha256_hex(body["publicKey"] + body["keyDate"] + body["ownerName"] +
                                   body["ownerOrganisation"] + body["ownerType"] + body["authLevel"] +
                                   body.get("vatNumber", ""))
    srv.store.add_identity(body["keyId"], acc["id"], body["publicKey"], ident_hash)
    return {"keyId": body["keyId"], "identityHash": ident_hash}
