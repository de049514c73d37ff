"""Independent counterpart of the crypto library for the interop test.

  crypto_interop.py make  < request.json  > fixtures.json
  crypto_interop.py check < results.json  > verdicts.json

Uses Python's own `cryptography` package, so the client's library and the
formats the provider expects are checked against a second implementation.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as apad
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
ZB = "ybndrfg8ejkmcpqxot1uwisza345h769"


def zbase32(data: bytes) -> str:
    return base64.b32encode(data).decode().rstrip("=").translate(str.maketrans(STD, ZB))


def aes(mode_name: str, key: bytes, iv: bytes, plain: bytes) -> str:
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    mode = modes.CBC(iv) if mode_name == "cbc" else modes.ECB()
    enc = Cipher(algorithms.AES(key), mode).encryptor()
    return (enc.update(data) + enc.finalize()).hex().upper()


def make(req):
    key = bytes.fromhex(req["key"])
    iv = bytes.fromhex(req["iv"])
    priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    out = {
        "privateKey": priv.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()).hex().upper(),
        "publicKey": priv.public_key().public_bytes(serialization.Encoding.DER,
                                                    serialization.PublicFormat.SubjectPublicKeyInfo).hex().upper(),
        "texts": [],
    }
    for text in req["texts"]:
        raw = text.encode("utf-8")
        out["texts"].append({
            "cbc": aes("cbc", key, iv, raw),
            "ecb": aes("ecb", key, iv, raw),
            "sha1": hashlib.sha1(raw).hexdigest().upper(),
            "sha256": hashlib.sha256(raw).hexdigest().upper(),
            "sha1z": zbase32(hashlib.sha1(raw).digest()),
        })
    b, e, m = (int(req[k], 16) for k in ("base", "exp", "mod"))
    out["gem"] = format(pow(b, e, m), "X")
    return out


def check(res):
    priv = serialization.load_der_private_key(bytes.fromhex(res["privateKey"]), password=None)
    pub = priv.public_key()
    verdict = {}
    try:
        pub.verify(bytes.fromhex(res["signature"]), res["message"].encode("ascii"), apad.PKCS1v15(), hashes.SHA256())
        verdict["signature"] = "ok"
    except Exception as exc:  # any refusal is reported to the test
        verdict["signature"] = "refused: %r" % exc
    try:
        plain = priv.decrypt(bytes.fromhex(res["rsaCipher"]), apad.PKCS1v15())
        verdict["rsaPlain"] = plain.hex().upper()
    except Exception as exc:
        verdict["rsaPlain"] = "refused: %r" % exc
    return verdict


if __name__ == "__main__":
    request = json.load(sys.stdin)
    json.dump(make(request) if sys.argv[1] == "make" else check(request), sys.stdout)
