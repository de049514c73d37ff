"""Test certificate authority: one CA and one server certificate for 127.0.0.1,
localhost, the lookup host names and the maker's site, made at test time."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOOKUP_HOSTS = ["lookup1.vantoro.test", "lookup2.vantoro.test", "lookup3.vantoro.test"]
UPDATE_HOST = "update.vantoro.test"
SITE_HOSTS = ["www.vantoro.test"]
DEFAULT_HOSTS = ["localhost", "provider.vantoro.test", UPDATE_HOST] + LOOKUP_HOSTS + SITE_HOSTS
DEFAULT_IPS = ["127.0.0.1"]


def _write(path, data, mode=0o644):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(folder, hosts=None, ips=None):
    """Writes ca.pem, ca.key.pem, server.pem and server.key.pem into folder (kept when
    they exist already and cover the names asked for). Returns a dict of the paths."""
    hosts = list(DEFAULT_HOSTS if hosts is None else hosts)
    ips = list(DEFAULT_IPS if ips is None else ips)
    os.makedirs(folder, exist_ok=True)
    paths = {
        "ca": os.path.join(folder, "ca.pem"),
        "caKey": os.path.join(folder, "ca.key.pem"),
        "cert": os.path.join(folder, "server.pem"),
        "key": os.path.join(folder, "server.key.pem"),
    }
    if all(os.path.exists(p) for p in paths.values()) and _covers(paths["cert"], hosts, ips):
        return paths

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vantoro Test CA"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Vantoro tests")])
    ca_cert = (x509.CertificateBuilder()
               .subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=3650))
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                            content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False,
                                            encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
               .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(h) for h in hosts] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0] if hosts else ips[0])]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=825))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))

    _write(paths["caKey"], _key_pem(ca_key), 0o600)
    _write(paths["key"], _key_pem(key), 0o600)
    _write(paths["ca"], ca_cert.public_bytes(serialization.Encoding.PEM))
    _write(paths["cert"], cert.public_bytes(serialization.Encoding.PEM))
    return paths


def _covers(cert_path, hosts, ips):
    try:
        with open(cert_path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        names = set(san.get_values_for_type(x509.DNSName))
        addrs = {str(a) for a in san.get_values_for_type(x509.IPAddress)}
        expires = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
        fresh = expires - datetime.datetime.now(datetime.timezone.utc) > datetime.timedelta(days=1)
        return fresh and set(hosts) <= names and set(ips) <= addrs
    except (OSError, ValueError, x509.ExtensionNotFound):
        return False
