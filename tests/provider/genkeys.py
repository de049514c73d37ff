#!/usr/bin/python3
"""Makes the stand-in's test key pairs once; the results are committed under keys/.

Run again only to replace every test key (the client's key table must then be
updated with the new public halves)."""

import os
import sys

from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vtstandin import crypto  # noqa: E402

KEYS = [
    ("provider-sig-1", 2048),   # provider signature key slot 1 (development slot)
    ("provider-sig-2", 2048),   # slots 2 to 4: the production slots of the key table
    ("provider-sig-3", 2048),
    ("provider-sig-4", 2048),
    ("provider", 2048),         # the provider's own key pair (signs "providerSig")
    ("clearing-5", 2048),       # clearing key id "5"
    ("clearing-1", 1024),       # clearing key id "1" (development slot)
    ("builtin-identity", 1024), # the built-in default identity (UserID 1)
    ("update-sig-1", 2048),     # update information signing key slot 1 (development slot)
    ("update-sig-2", 2048),     # slot 2: the production slot of the key table
]


def write_key(folder, name, key):
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    pub_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(os.path.join(folder, name + ".pem"), "wb") as f:
        f.write(pem)
    with open(os.path.join(folder, name + ".pub.pem"), "wb") as f:
        f.write(pub_pem)
    with open(os.path.join(folder, name + ".key.hex"), "w") as f:
        f.write(crypto.private_hex(key) + "\n")
    with open(os.path.join(folder, name + ".pub.hex"), "w") as f:
        f.write(crypto.public_hex(key) + "\n")


def identity_text(key):
    # 12 lines, CR LF after each, in the order the client's built-in identity uses.
    fields = [
        ("UserID", "1"),
        ("PrivateKey", crypto.private_hex(key)),
        ("PublicKey", crypto.public_hex(key)),
        ("KeyLength", "1024"),
        ("KeyType", "RSA"),
        ("KeyDate", "2024/01/01 00:00:00"),
        ("ProviderID", "1"),
        ("ProviderName", "Vantoro Test Provider"),
        ("OwnerName", "Default"),
        ("OwnerOrganisation", "Vantoro"),
        ("OwnerType", "person"),
        ("AuthLevel", "0"),
    ]
    return "".join(k + "=" + v + "\r\n" for k, v in fields)


def main():
    # Names on the command line make only those keys (a key added later);
    # without names every key is made anew.
    wanted = set(sys.argv[1:])
    unknown = wanted - {name for name, _ in KEYS}
    if unknown:
        sys.exit("unknown key names: " + ", ".join(sorted(unknown)))
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys")
    os.makedirs(folder, exist_ok=True)
    for name, bits in KEYS:
        if wanted and name not in wanted:
            continue
        key = crypto.generate_rsa(bits)
        write_key(folder, name, key)
        if name == "builtin-identity":
            with open(os.path.join(folder, "builtin-identity.txt"), "w", newline="") as f:
                f.write(identity_text(key))
    print("keys written to", folder)


if __name__ == "__main__":
    main()
