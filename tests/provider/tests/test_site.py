"""The maker's site on www.vantoro.test: the provider list, the sign-up page, its
faults, and the list set through the control interface."""

import json
import time

import pytest

SITE = "www.vantoro.test"


def get(server, path):
    return server.request("GET", path, host=SITE)


def test_site_is_in_the_certificate_and_ready_file(server):
    assert server.info["siteUrl"] == "https://www.vantoro.test:%d/" % server.port
    # The request goes through TLS with the name checked (vtclient's context).
    status, _, body = get(server, "/index.php?PageID=portfolio-vantoro")
    assert status == 200 and b"<html" in body
    entry = server.log(endpoint="site")[-1]
    assert entry["op"] == "index" and entry["host"] == SITE


def test_default_list_offers_the_stand_in_itself(server):
    server.control("POST", "providerlist", {"list": None})
    status, headers, body = get(server, "/providerlist.json")
    assert status == 200
    doc = json.loads(body)
    name = server.control("GET", "config")["providerName"]
    assert list(doc) == [name]
    assert doc[name]["url"] == server.info["providerUrl"]
    assert set(doc[name]) == {"url", "logo", "logoname", "type", "compatibility", "country"}


def test_list_set_by_control_is_served_as_given(server):
    given = {"b": {"url": "https://b.example/"}, "A": {"url": "http://a.example/"}, "c": {"url": ""}}
    try:
        server.control("POST", "providerlist", {"list": given})
        assert json.loads(get(server, "/providerlist.json")[2]) == given
    finally:
        server.control("POST", "providerlist", {"list": None})
    with pytest.raises(RuntimeError):
        server.control("POST", "providerlist", {"nolist": 1})


@pytest.mark.parametrize("kind,check", [
    ("notJson", lambda b: b.startswith(b"<html>")),
    ("empty", lambda b: b == b""),
])
def test_site_faults(server, kind, check):
    server.fault(kind=kind, endpoint="site", op="providerlist")
    assert check(get(server, "/providerlist.json")[2])
    assert json.loads(get(server, "/providerlist.json")[2]), "a fault counts once"
    assert server.log(endpoint="site")[-2]["faults"] == [kind]


def test_site_delay(server):
    server.fault(kind="delay", endpoint="site", ms=400)
    start = time.monotonic()
    status, _, _ = get(server, "/providerlist.json")
    assert status == 200 and time.monotonic() - start >= 0.4


def test_other_paths_and_methods_are_violations(server):
    assert get(server, "/other.html")[0] == 404
    assert server.request("POST", "/providerlist.json", b"", host=SITE)[0] == 404
    found = [v for v in server.violations() if v["endpoint"] == "site"]
    assert len(found) == 2
    server.control("POST", "log/clear")
