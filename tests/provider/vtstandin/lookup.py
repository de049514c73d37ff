"""The provider lookup service at "/" of the numbered lookup hosts."""

from . import checks, crypto
from .checks import Malformed


async def handle(srv, request, entry):
    texts, _files = await srv.read_form(request, entry, {"data"})
    data = srv.parse_data(texts)
    entry["data"] = data
    op = checks.string(data, "op") if isinstance(data, dict) else None
    entry["op"] = op
    if op == "lookupProvider":
        checks.members(data, ["op", "emailHash", "passHashSalt", "passHashHash"])
        checks.upper_hex(data, "emailHash", length=64)
        checks.upper_hex(data, "passHashSalt", length=32)
        checks.upper_hex(data, "passHashHash", length=64)
    elif op == "passwordReset":
        checks.members(data, ["op", "emailHash"])
        checks.upper_hex(data, "emailHash", length=64)
    else:
        raise Malformed("unknown lookup operation %r" % op)

    fault = srv.take_fault(entry, "lookup", op)
    if fault is not None and fault.kind == "status":
        return _reply(srv, entry, {"status": fault.spec["status"]})
    if fault is not None and fault.kind == "code":
        return _reply(srv, entry, {"status": "ERROR", "code": fault.spec["code"]})
    early = await srv.generic_fault(request, entry, fault, None)
    if early is not None:
        return early

    account, address = _account_by_hash(srv, data["emailHash"])
    if op == "passwordReset":
        return _reply(srv, entry, {"status": "OK" if account else "INVALID"})
    if account is None:
        return _reply(srv, entry, {"status": "NOSUPPORT"})
    # The provider knows the password; the client sends a salted digest of its SHA-1
    # text, whatever the password's length.
    p = crypto.sha1_hex(account["password"])
    expected = crypto.sha256_hex(data["passHashSalt"] + ":" + p)
    if data["passHashHash"] != expected:
        return _reply(srv, entry, {"status": "INVALID"})
    return _reply(srv, entry, {"status": "OK", "providerUrl": srv.provider_url})


def _account_by_hash(srv, email_hash):
    for acc in srv.store.accounts():
        for address in srv.store.account_emails(acc):
            if crypto.sha256_hex(address) == email_hash:
                return acc, address
    return None, None


def _reply(srv, entry, body):
    entry["reply"] = body
    return srv.json_response(body)
