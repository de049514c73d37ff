"""Signed-bill registrations with protocol "B" and the enforced documents."""
import io
import zipfile

import pytest

import vtclient as vc


@pytest.fixture(scope="module")
def sdk(server, dh):
    return vc.login(server, server.info["demo"], dh)


def registration(key, dhash, days=0, protocol="B"):
    return {"recipientAddress": "friend@vantoro.test", "subject": "bill", "keyAndHash":
            vc.rsa_encrypt(vc.public_key("clearing-1"), key + dhash), "days": days, "commAddress": "",
            "clearingKeyId": "1", "protocol": protocol}


def package(name, data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("f1-" + name, data)
    return out.getvalue()


def test_b_registration_with_and_without_package(server, sdk):
    key, dhash = vc.rnd(256), vc.H("digest text")
    rep = sdk.transaction("newTransaction", registration(key, dhash), decode=False)
    assert rep["status"] == "OK", rep
    pkg = package("bill.pdf", b"%PDF-1.7 body")
    rep2 = sdk.transaction("newTransaction", registration(vc.rnd(256), vc.H("other")),
                           decode=False, extra=[("file", pkg, "")])
    assert rep2["status"] == "OK", rep2
    listed = {str(t["tid"]): t for t in server.control("GET", "transactions")["transactions"]}
    first, second = listed[rep["tids"][0]], listed[rep2["tids"][0]]
    assert first["protocol"] == "B" and first["containerKey"] == key and first["containerHash"] == dhash
    assert first["package"] is None
    assert first["expires"] > 4102444800, "days 0 does not expire"
    assert second["package"]["entries"] == [{"name": "f1-bill.pdf", "sha256": vc.H("%PDF-1.7 body"), "size": 13}]
    assert server.violations() == []


def test_file_part_only_with_b(server, sdk):
    rep = sdk.transaction("newTransaction", registration(vc.rnd(256), vc.H("x"), days=1, protocol="X"),
                          decode=False, extra=[("file", package("a.pdf", b"a"), "")])
    assert rep["code"] == 77
    rep = sdk.transaction("newTransaction", registration(vc.rnd(256), vc.H("y")), decode=False,
                          extra=[("file", b"not a zip", "")])
    assert rep["code"] == 77
    assert len(server.violations()) == 2


def test_enforced_documents_listed_and_served(server, sdk):
    server.control("POST", "enforced", {"files": [
        {"name": "terms.pdf", "text": "terms"},
        {"name": "bad.pdf", "text": "bad", "wrongHash": True},
        {"name": "lower.pdf", "text": "lower", "hashCase": "lower"}]})
    files = sdk.plain("requestEnforced")["files"]
    assert [f["file"] for f in files] == ["terms.pdf", "bad.pdf", "lower.pdf"]
    assert files[0]["hash"] == vc.H("terms")
    assert files[1]["hash"] != vc.H("bad")
    assert files[2]["hash"] == vc.H("lower").lower()
    assert files[0]["url"].startswith("https://") and files[0]["url"].endswith("/enforced/terms.pdf")
    status, _, body = server.request("GET", "/enforced/terms.pdf")
    assert (status, body) == (200, b"terms")
    assert server.request("GET", "/enforced/none.pdf")[0] == 404
    assert [e["file"] for e in server.log(endpoint="enforced")] == ["terms.pdf", "none.pdf"]
    server.control("POST", "enforced", {"files": []})
    assert sdk.plain("requestEnforced")["files"] == []
