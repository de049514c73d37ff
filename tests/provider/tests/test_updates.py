"""The update server on update.vantoro.test: the information, its signature by
the update signing keys, the packages and the faults of endpoint "update"."""

import base64
import hashlib
import http.client
import json
import ssl

import pytest

import vtclient as vc

HOST = "update.vantoro.test"


def get(server, path):
    return server.request("GET", path, host=HOST)


def sig_holds(info_bytes, sig_text):
    index, _, signature = sig_text.partition("|")
    digest = hashlib.sha256(info_bytes).hexdigest().upper()
    return vc.verify(vc.public_key("update-sig-%s" % index), digest, signature)


@pytest.fixture
def updates(server):
    yield server
    server.control("POST", "updates", {"info": {"vantoro": {"name": "Vantoro"}}, "packages": {}, "sig": None,
                                       "sigIndex": 2})


def test_information_is_signed_over_the_hex_digest_of_its_bytes(updates):
    info = {"vantoro": {"name": "Vantoro", "linux deb": {"64": [{"version": "1.5.4", "url": "https://x/y.deb"}]}}}
    set_reply = updates.control("POST", "updates", {"info": info})
    status, _, body = get(updates, "/update.json?x=AbCdE12345")
    assert status == 200 and json.loads(body) == info
    assert set_reply["sha256"] == hashlib.sha256(body).hexdigest().upper()
    status, _, sig = get(updates, "/update.json.sig")
    sig = sig.decode("ascii")
    assert status == 200 and sig.startswith("2|") and sig == set_reply["sig"]
    assert sig_holds(body, sig)
    assert not sig_holds(body + b" ", sig)
    # The development key signs when asked, and a given text replaces the signature.
    updates.control("POST", "updates", {"sigIndex": 1})
    sig1 = get(updates, "/update.json.sig")[2].decode("ascii")
    assert sig1.startswith("1|") and sig_holds(body, sig1)
    updates.control("POST", "updates", {"sig": "7|00"})
    assert get(updates, "/update.json.sig")[2] == b"7|00"
    entries = updates.log(endpoint="update")
    assert [e["op"] for e in entries][-4:] == ["info", "sig", "sig", "sig"]
    assert entries[-4]["query"] == "x=AbCdE12345" and entries[-4]["host"] == HOST
    assert updates.violations() == []


def test_packages_are_served_by_name(updates, tmp_path):
    small = bytes(range(256)) * 3
    big = tmp_path / "big.deb"
    big.write_bytes(b"\x01\x02" * 50000)
    reply = updates.control("POST", "updates", {"packages": {"a.deb": base64.b64encode(small).decode(),
                                                             "big.deb": {"file": str(big)}}})
    assert reply["packages"]["a.deb"] == {"size": 768, "sha256": hashlib.sha256(small).hexdigest().upper()}
    assert get(updates, "/pkg/a.deb")[:3:2] == (200, small)
    assert get(updates, "/pkg/big.deb")[2] == big.read_bytes()
    assert get(updates, "/pkg/missing.deb")[0] == 404
    assert updates.log(endpoint="update")[-1]["package"] == "missing.deb"
    assert get(updates, "/elsewhere")[0] == 404
    assert len(updates.violations()) == 1
    updates.control("POST", "log/clear")


@pytest.mark.parametrize("spec,check", [
    ({"kind": "http", "status": 503}, lambda st, body: st == 503),
    ({"kind": "notJson"}, lambda st, body: st == 200 and body.startswith(b"<html>")),
    ({"kind": "empty"}, lambda st, body: st == 200 and body == b""),
])
def test_faults_of_the_update_endpoint(updates, spec, check):
    updates.control("POST", "updates", {"info": {"vantoro": {}}})
    updates.fault(endpoint="update", op="info", **spec)
    status, _, body = get(updates, "/update.json")
    assert check(status, body)
    # The signature is another operation, and the fault is used up.
    assert get(updates, "/update.json.sig")[0] == 200
    status, headers, body = get(updates, "/update.json")
    assert (status, body) == (200, b'{\n  "vantoro": {}\n}')
    # The same answer as the next one; only the date may differ (the two can
    # fall in different seconds).
    undated = lambda h: {k: v for k, v in h.items() if k.lower() != "date"}
    assert undated(headers) == undated(get(updates, "/update.json")[1])
    assert updates.control("GET", "faults")["faults"] == []


def test_a_cut_package_ends_half_way(updates):
    data = b"P" * 100000
    updates.control("POST", "updates", {"packages": {"p.deb": base64.b64encode(data).decode()}})
    updates.fault(endpoint="update", op="package", kind="cut")
    with pytest.raises((http.client.IncompleteRead, ConnectionError, ssl.SSLError)):
        get(updates, "/pkg/p.deb")
    assert get(updates, "/pkg/p.deb")[2] == data


def test_a_bad_http_fault_is_refused(updates):
    with pytest.raises(RuntimeError):
        updates.fault(endpoint="update", kind="http", status="x")
