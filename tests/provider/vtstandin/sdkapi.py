"""The SDK endpoint ("vantix2.php"): connect and login with the Diffie-Hellman key
exchange, plain and encrypted transactions, and the clearing service."""

import json
import re
import secrets
import time

from aiohttp import web

from . import billapi, checks, crypto, replyfault
from .checks import Malformed

PLAIN_OPS = {"connect", "login", "disconnect", "getConfiguration", "getuserdata", "getBoxList", "getMetrics",
             "requestEnforced"}
ENCRYPTED_OPS = {"createBox", "setBoxList", "sendEmail", "newTransaction", "requestKey"}

# Stand-in codes of the clearing service's key request.
CODE_NO_TRANSACTION = 20
CODE_TRANSACTION_EXPIRED = 24
CODE_NOT_RECIPIENT = 25


def version_tuple(text):
    return tuple(int(x) for x in re.findall(r"\d+", text or "")[:4])


class Refusal(Exception):
    def __init__(self, code, desc):
        super().__init__(desc)
        self.code = code
        self.desc = desc


def _reply(srv, entry, body):
    body = replyfault.apply(entry, body)
    entry["reply"] = body
    return web.Response(status=200, text=replyfault.dumps(entry, body), content_type="application/json")


def _encoded(srv, entry, session, data):
    """An encoded reply: the data encrypted under the session key with its MAC."""
    iv = crypto.random_hex(128)
    # A "reply" fault goes into the plain data: the reply stays correctly signed.
    data = replyfault.apply(entry, data)
    plain = replyfault.dumps(entry, data)
    entry.pop("_replyFault", None)
    enc = crypto.encrypt_string(session["sk"], iv, plain)
    body = {"status": "OK", "iv": iv, "encData": enc,
            "sig": crypto.envelope_sig("OK", iv, enc, session["sk"])}
    entry["replyData"] = data
    return _reply(srv, entry, body)


async def handle(srv, request, entry):
    allowed = {"data", "file", "mime"}
    texts, files = await srv.read_form(request, entry, allowed, file_fields=("file",))
    data = srv.parse_data(texts)
    # Only a signed-bill registration carries a file part; elsewhere "file" is text.
    if "file" in files and (not isinstance(data, dict) or data.get("op") != "newTransaction"):
        try:
            texts["file"] = files.pop("file")[0].decode("utf-8")
        except UnicodeDecodeError:
            raise Malformed('form field "file" is not UTF-8 text')
        entry.get("files", {}).pop("file", None)
        if not entry.get("files"):
            entry.pop("files", None)
    entry["_files"] = files
    if not isinstance(data, dict):
        raise Malformed("request is not a JSON object")
    op = checks.string(data, "op")
    encrypted = set(data) == {"op", "iv", "encData", "sig"}
    entry["op"] = op
    entry["data"] = data
    entry["encrypted"] = encrypted
    if encrypted and op not in ENCRYPTED_OPS:
        raise Malformed("operation %r is not sent as an encrypted transaction" % op)
    if not encrypted and op not in PLAIN_OPS:
        raise Malformed("operation %r must be an encrypted transaction" % op if op in ENCRYPTED_OPS
                        else "unknown SDK operation %r" % op)
    if files and op != "newTransaction":
        raise Malformed("SDK requests carry no file part")
    if op != "sendEmail" and set(texts) != {"data"}:
        raise Malformed("%s carries form fields %s" % (op, sorted(texts)))

    query = request.query_string
    if op == "connect":
        if query:
            raise Malformed("connect is posted without a query, got %r" % query)
        return await connect(srv, request, entry, data)
    if op == "getConfiguration":
        checks.members(data, ["op"])
        fault = srv.take_fault(entry, "sdk", op)
        replyfault.remember(entry, fault)
        if fault is not None and fault.kind == "code":
            return _reply(srv, entry, {"status": "ERROR", "code": fault.spec["code"], "desc": "stand-in fault"})
        early = await srv.generic_fault(request, entry, fault, None)
        if early is not None:
            return early
        return _reply(srv, entry, dict({"status": "OK"}, **srv.provider_configuration()))
    if op == "login":
        return await login(srv, request, entry, data, query)

    session = srv.sessions.get(query)
    if encrypted:
        checks.upper_hex(data, "iv", length=32)
        checks.upper_hex(data, "encData", blocks=True)
        checks.upper_hex(data, "sig", length=64)
    else:
        checks.members(data, ["op"])
    fault = srv.take_fault(entry, "sdk", op)
    replyfault.remember(entry, fault)
    if fault is not None and fault.kind == "code":
        return _reply(srv, entry, {"status": "ERROR", "code": fault.spec["code"], "desc": "stand-in fault"})
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    if session is None:
        return _reply(srv, entry, {"status": "ERROR", "code": 1, "desc": "invalid session"})
    entry["account"] = session["userName"]
    inner = None
    if encrypted:
        if crypto.envelope_sig(op, data["iv"], data["encData"], session["sk"]) != data["sig"]:
            raise Malformed("envelope sig does not match SHA-256 of op:iv:encData:sessionKey")
        try:
            text = crypto.decrypt_string(session["sk"], data["iv"], data["encData"])
            inner = json.loads(text)
        except ValueError as e:
            raise Malformed("encData does not decrypt to JSON under the session key: %s" % e)
        entry["decrypted"] = inner
    try:
        return OPS[op](srv, request, entry, session, inner, texts)
    except Refusal as r:
        return _reply(srv, entry, {"status": "ERROR", "code": r.code, "desc": r.desc})


async def connect(srv, request, entry, data):
    checks.members(data, ["op", "salt", "appVersion", "appName", "deviceName", "deviceHash", "os",
                          "cipherList", "protoVersion"])
    checks.upper_hex(data, "salt", length=64)
    for k in ("appVersion", "appName", "deviceName", "deviceHash"):
        checks.string(data, k)
    if data["os"] != "linux":
        raise Malformed('"os" is not "linux"')
    cl = data["cipherList"]
    if not isinstance(cl, list) or 1 not in cl or any(not isinstance(c, int) or isinstance(c, bool) for c in cl):
        raise Malformed('"cipherList" is not an array of numbers holding 1')
    if data["protoVersion"] != 1 or isinstance(data["protoVersion"], bool):
        raise Malformed('"protoVersion" is not the number 1')
    fault = srv.take_fault(entry, "sdk", "connect")
    if fault is not None and fault.kind == "code":
        return _reply(srv, entry, {"status": "ERROR", "code": fault.spec["code"], "desc": "stand-in fault"})
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    secret = crypto.dh_new_secret()
    x = crypto.int_to_hex(crypto.dh_public(secret))
    web_session = "sid=" + secrets.token_hex(16)
    chosen = 1
    digest = crypto.sha256_hex("%d:1:%s:%s" % (chosen, data["salt"], x))
    srv.connects[web_session] = {"secret": secret, "x": x}
    return _reply(srv, entry, {
        "status": "OK", "remainder": x, "chosenCipher": chosen,
        "providerSig": crypto.rsa_sign(srv.keys.provider, digest),
        "providerVersion": srv.config()["providerVersion"], "webSessionId": web_session})


async def login(srv, request, entry, data, query):
    checks.members(data, ["op", "remainder", "iv", "encData", "clientSig"])
    y_hex = checks.upper_hex(data, "remainder", even=False)
    if not re.match(r"^[1-9A-F][0-9A-F]*$", y_hex):
        raise Malformed('"remainder" is not upper-case hex without leading zeros')
    checks.upper_hex(data, "iv", length=32)
    checks.upper_hex(data, "encData", blocks=True)
    checks.upper_hex(data, "clientSig")
    pending = srv.connects.pop(query, None)
    fault = srv.take_fault(entry, "sdk", "login")
    if fault is not None and fault.kind == "code":
        return _reply(srv, entry, {"status": "ERROR", "code": fault.spec["code"], "desc": "stand-in fault"})
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early
    if pending is None:
        return _reply(srv, entry, {"status": "ERROR", "code": 1, "desc": "no connect for this web session"})
    y = int(y_hex, 16)
    if not 1 < y < crypto.DH_P - 1:
        raise Malformed('"remainder" is outside the group')
    sk = crypto.dh_session_key(y, pending["secret"])
    try:
        login_data = json.loads(crypto.decrypt_string(sk, data["iv"], data["encData"]))
    except ValueError as e:
        raise Malformed("login encData does not decrypt to JSON under the agreed session key: %s" % e)
    shown = dict(login_data) if isinstance(login_data, dict) else login_data
    entry["decrypted"] = shown
    key_id = login_data.get("keyId") if isinstance(login_data, dict) else None
    base = ["username", "password", "NtUsername", "NtHostname", "keyId"]
    checks.members(login_data, base + (["identityHash"] if isinstance(key_id, int) and key_id > 1 else []),
                   what="login data")
    for k in ("username", "password", "NtUsername", "NtHostname"):
        checks.string(login_data, k, "login data")
    key_id = checks.integer(login_data, "keyId", "login data", minimum=1)
    mac = crypto.sha256_hex("%s:%s:%s:%s" % (data["iv"], data["encData"], pending["x"], y_hex))
    if key_id == 1:
        identity_key = srv.keys.builtin_identity
    else:
        ident = srv.store.identity(key_id)
        if ident is None or ident["identityHash"] != login_data["identityHash"]:
            return _reply(srv, entry, {"status": "ERROR", "code": 10, "desc": "unknown identity"})
        identity_key = crypto.load_public_hex(ident["publicKey"])
    if not crypto.rsa_verify(identity_key, mac, data["clientSig"]):
        raise Malformed("clientSig does not verify over SHA-256 of iv:encData:x:y with the identity's key")
    account = srv.store.account_for_login(login_data["username"])
    cfg = srv.config()
    if account is not None:
        expected = account["password"]
        if version_tuple(cfg["providerVersion"]) < (4, 1, 2):
            expected = crypto.sha1_hex(account["password"])
        if login_data["password"] != expected:
            account = None
    if account is None:
        return _reply(srv, entry, {"status": "ERROR", "code": 10, "desc": "invalid login or password"})
    session = {"sk": sk, "accountId": account["id"], "userName": account["userName"]}
    srv.sessions[query] = session
    entry["account"] = account["userName"]
    return _encoded(srv, entry, session, {
        "providerName": cfg["providerName"], "providerId": int(cfg["providerId"]),
        "userRealName": account["realName"], "userMainEmail": account["mainEmail"],
        "username": account["userName"], "memberInfo": cfg["memberInfo"],
        "confChkSum": srv.provider_configuration()["confChkSum"]})


# --- operations on a session -------------------------------------------------------------

def disconnect(srv, request, entry, session, _inner, _texts):
    srv.sessions.pop(request.query_string, None)
    return _reply(srv, entry, {"status": "OK"})


def get_user_data(srv, request, entry, session, _inner, _texts):
    acc = srv.store.account(session["accountId"])
    return _encoded(srv, entry, session, {
        "userName": acc["userName"], "mainEmail": acc["mainEmail"], "realName": acc["realName"],
        "emails": srv.store.account_emails(acc)})


def get_box_list(srv, request, entry, session, _inner, _texts):
    return _encoded(srv, entry, session, srv.store.box_list(session["accountId"]))


def get_metrics(srv, request, entry, session, _inner, _texts):
    acc = srv.store.account(session["accountId"])
    current = srv.config()["boxCurrent"]
    if current is None:
        total = sum(srv.store.box_bytes(b["id"]) for b in srv.store.boxes()
                    if b["ownerAccount"] == acc["id"] and not b["deleted"])
        current = round(total / 1048576.0, 3)
    return _encoded(srv, entry, session, {"boxCurrent": current,
                                          "boxMax": int(srv.config()["boxMax"])})


def set_box_list(srv, request, entry, session, inner, _texts):
    if not isinstance(inner, list):
        raise Malformed("setBoxList data is not a JSON array")
    for i, item in enumerate(inner):
        what = "box list element %d" % i
        checks.members(item, [], optional=["zuid", "uid", "name", "description", "data"], what=what)
        for k, v in item.items():
            if not isinstance(v, str):
                raise Malformed('"%s" of the %s is not a string' % (k, what))
        if not item.get("uid") and not item.get("zuid"):
            raise Malformed("%s has neither \"uid\" nor \"zuid\"" % what)
    srv.store.set_box_list(session["accountId"], inner)
    return _reply(srv, entry, {"status": "OK"})


def create_box(srv, request, entry, session, inner, _texts):
    checks.members(inner, ["userEmail", "userName", "userNotes", "userCode", "cipher"], what="createBox data")
    checks.email(inner, "userEmail", "createBox data")
    checks.upper_hex(inner, "userName", "createBox data", blocks=True)
    checks.upper_hex(inner, "userNotes", "createBox data", blocks=True)
    checks.upper_hex(inner, "userCode", "createBox data", length=16)
    checks.recipe(inner, what="createBox data")
    acc = srv.store.account(session["accountId"])
    if inner["userEmail"] not in srv.store.account_emails(acc):
        raise Refusal(72, "the owner address is not one of the account's addresses")
    box = srv.store.create_box(acc["id"])
    srv.store.set_member(box["id"], inner["userEmail"], inner["userCode"], 5)
    srv.store.add_record(box["id"], "users", srv.next_node(), {
        "roleNodeId": 0, "roleId": 5, "email": inner["userEmail"], "name": inner["userName"],
        "notes": inner["userNotes"], "cipher": inner["cipher"], "microTime": box["microTime"]})
    entry["boxId"] = box["id"]
    return _encoded(srv, entry, session, {"boxId": str(box["id"]), "microTime": str(box["microTime"]),
                                          "objectName": box["objectName"]})


def send_email(srv, request, entry, session, inner, texts):
    if set(texts) != {"data", "mime", "file"}:
        raise Malformed("sendEmail carries form fields %s, not data, mime and an empty file" % sorted(texts))
    if texts["file"] != "":
        raise Malformed('the text field "file" of sendEmail is not empty')
    checks.members(inner, ["from", "to", "mimeSig"], what="sendEmail data")
    checks.string(inner, "from", "sendEmail data")
    to = inner["to"]
    if not isinstance(to, list) or not to or not all(isinstance(t, str) and t for t in to):
        raise Malformed('"to" of the sendEmail data is not a non-empty array of strings')
    checks.upper_hex(inner, "mimeSig", "sendEmail data", length=64)
    if crypto.sha256_hex(texts["mime"]) != inner["mimeSig"]:
        raise Malformed('"mimeSig" is not the SHA-256 of the "mime" field')
    srv.store.add_mail(session["accountId"], inner["from"], to, texts["mime"])
    return _reply(srv, entry, {"status": "OK"})


def new_transaction(srv, request, entry, session, inner, _texts):
    if isinstance(inner, dict) and inner.get("protocol") == "B":
        return billapi.new_bill_transaction(srv, entry, session, inner, entry.pop("_files", {}), _reply)
    if entry.pop("_files", {}):
        raise Malformed("only a signed-bill registration carries a file part")
    what = "newTransaction data"
    checks.members(inner, ["recipientAddress", "subject", "keyAndHash", "days", "commAddress", "clearingKeyId",
                           "protocol"], what=what)
    checks.email(inner, "recipientAddress", what)
    checks.string(inner, "subject", what)
    checks.upper_hex(inner, "keyAndHash", what)
    days = checks.integer(inner, "days", what, minimum=1)
    checks.string(inner, "commAddress", what)
    key_id = checks.string(inner, "clearingKeyId", what)
    if key_id not in srv.keys.clearing:
        raise Malformed("unknown clearing key id %r" % key_id)
    if inner.get("protocol") not in ("X", "XO"):
        raise Malformed('"protocol" is not "X" or "XO"')
    try:
        plain = crypto.rsa_decrypt(srv.keys.clearing[key_id], inner["keyAndHash"])
    except ValueError:
        raise Malformed('"keyAndHash" does not decrypt with clearing key %s' % key_id)
    if len(plain) != 64:
        raise Malformed('"keyAndHash" holds %d bytes, not key and hash (64)' % len(plain))
    tid = srv.store.add_transaction(session["accountId"], crypto.hexu(plain[:32]), crypto.hexu(plain[32:]),
                                    inner["recipientAddress"], inner["subject"], inner["commAddress"],
                                    inner["protocol"], key_id, days)
    entry["tid"] = tid
    return _reply(srv, entry, {"status": "OK", "tids": [str(tid)]})


def request_key(srv, request, entry, session, inner, _texts):
    what = "requestKey data"
    checks.members(inner, ["cKeyAndHash", "clearingKeyId", "protocol"], what=what)
    checks.upper_hex(inner, "cKeyAndHash", what)
    key_id = checks.string(inner, "clearingKeyId", what)
    if key_id not in srv.keys.clearing:
        raise Malformed("unknown clearing key id %r" % key_id)
    if inner["protocol"] != "X":
        raise Malformed('"protocol" of a key request is not "X"')
    try:
        plain = crypto.rsa_decrypt(srv.keys.clearing[key_id], inner["cKeyAndHash"])
    except ValueError:
        raise Malformed('"cKeyAndHash" does not decrypt with clearing key %s' % key_id)
    if len(plain) not in (64, 96):
        raise Malformed('"cKeyAndHash" holds %d bytes, not session key, hash and identity hash' % len(plain))
    clearing_key = crypto.hexu(plain[:32])
    chash = crypto.hexu(plain[32:64])
    found = srv.store.transactions_by_hash(chash)
    if not found:
        raise Refusal(CODE_NO_TRANSACTION, "no transaction for this container")
    live = [t for t in found if t["expires"] >= time.time()]
    if not live:
        raise Refusal(CODE_TRANSACTION_EXPIRED, "the transaction has expired")
    acc = srv.store.account(session["accountId"])
    emails = [e.lower() for e in srv.store.account_emails(acc)]
    mine = [t for t in live if t["recipient"].lower() in emails]
    if not mine:
        raise Refusal(CODE_NOT_RECIPIENT, "the container is addressed to someone else")
    t = mine[0]
    message_key = crypto.hexu(crypto.aes_ecb_encrypt(clearing_key, t["containerKey"]))
    entry["tid"] = t["tid"]
    return _encoded(srv, entry, session, {"messageKey": message_key, "tid": str(t["tid"])})


OPS = {"disconnect": disconnect, "getuserdata": get_user_data, "getBoxList": get_box_list,
       "getMetrics": get_metrics, "setBoxList": set_box_list, "createBox": create_box,
       "sendEmail": send_email, "newTransaction": new_transaction, "requestKey": request_key,
       "requestEnforced": lambda srv, request, entry, session, inner, texts:
       billapi.request_enforced(srv, entry, session, _encoded)}
