"""Known-answer values: the constants were computed with other tools (sha256sum,
sha1sum, RFC 4648 Base32 with the z-base-32 alphabet, OpenSSL's RFC 5114 table)."""

import os
import sys

import pytest

import vtclient as vc

sys.path.insert(0, vc.PROVIDER_DIR)
from vtstandin import crypto  # noqa: E402

SK = "A" * 64
IV = "000102030405060708090A0B0C0D0E0F"
ENC = "9F86D081884C7D659A2FEAA0C55AD015"


@pytest.mark.parametrize("head,expected", [
    ("createBox", "21A82E91203C11F8D67D3C551720BDEE44ABA7A732DC9E0FF3E67A234ACCAEAE"),
    ("OK", "40A140488EE682D2038B4B9AA286183B4D34BFA6B78CD05BDA0A9F13FE74656C"),
])
def test_envelope_sig(head, expected):
    assert crypto.envelope_sig(head, IV, ENC, SK) == expected
    assert vc.H("%s:%s:%s:%s" % (head, IV, ENC, SK)) == expected


def test_websocket_accept_of_the_rfc_example():
    assert crypto.ws_accept("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize("data,expected", [
    (bytes.fromhex("b2bb84c6f4b849ccf199c21e83c61f1142b57b0b"), "sk7ajtzwzbrh3hc3aexe8to9nfbmk6am"),
    (b"\x01\x02\x03", "yrbyg"),
    (b"", ""),
])
def test_zbase32(data, expected):
    assert crypto.zbase32(data) == expected
    assert vc.zb32(data) == expected


def test_box_uid_for_provider_url_and_box_id():
    assert crypto.box_uid("https://127.0.0.1:8443/", 42) == "sk7ajtzwzbrh3hc3aexe8to9nfbmk6am"
    assert crypto.box_uid_hex("https://127.0.0.1:8443/", 42) == "B2BB84C6F4B849CCF199C21E83C61F1142B57B0B"


def test_dh_group_is_rfc5114_2048_256(dh):
    p, g = dh
    assert (crypto.DH_P, crypto.DH_G) == (p, g)


def test_session_key_is_sha256_of_k_without_leading_zeros():
    # secret 1 gives K = the peer's value itself: 0x0ABC -> "ABC"
    assert crypto.dh_session_key(0x0ABC, 1) == vc.H("ABC")


def test_upgrade_reply_carries_the_accept_of_the_key(server):
    ws = vc.WebSocket(server, key="dGhlIHNhbXBsZSBub25jZQ==")
    try:
        assert ws.status == 101
        assert ws.headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    finally:
        ws.close()


def test_subscription_uses_the_box_uid_of_provider_url_and_id(server, dh):
    demo = server.info["demo"]
    sdk = vc.Sdk(server, demo["userName"], demo["password"], dh)
    sdk.login()
    member, _ = vc.make_box(server, sdk, demo["email"])
    boxes = {b["id"]: b for b in server.control("GET", "boxes")["boxes"]}
    assert boxes[member.box_id]["uid"] == vc.box_uid(server.info["providerUrl"], member.box_id)
    assert server.violations() == []
