"""The crypto conventions the client and the provider share: hex texts,
z-base-32, AES-256 with PKCS#7, RSA (PKCS#1 v1.5, SHA-256) and the
RFC 5114 section 2.3 Diffie-Hellman group."""

import base64
import hashlib
import re
import secrets

from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.exceptions import InvalidSignature

# RFC 5114 section 2.3: 2048-bit MODP group with a 256-bit prime order subgroup.
DH_P_HEX = (
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00"
    "E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA3BF4296D830E9A7C"
    "209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B"
    "6C5BFC11D45F9088B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76"
    "B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8E"
    "F6A167B5A41825D967E144E5140564251CCACB83E6B486F6B3CA3F7971506026"
    "C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103"
    "A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597")
DH_G_HEX = (
    "3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA125"
    "10DBC15077BE463FFF4FED4AAC0BB555BE3A6C1B0C6B47B1BC3773BF7E8C6F62"
    "901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC144B"
    "777DE62AAAB8A8628AC376D282D6ED3864E67982428EBC831D14348F6F2F9193"
    "B5045AF2767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985D182EA0A"
    "DB2A3B7313D3FE14C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD0915"
    "B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D1DB246C3"
    "2F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659")
DH_P = int(DH_P_HEX, 16)
DH_G = int(DH_G_HEX, 16)

ZB32_ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

_UPPER_HEX = re.compile(r"^[0-9A-F]*$")


def is_upper_hex(text, length=None, even=True):
    if not isinstance(text, str) or not _UPPER_HEX.match(text):
        return False
    if length is not None and len(text) != length:
        return False
    return not even or len(text) % 2 == 0


def hexu(data):
    """Bytes as upper-case hex."""
    return data.hex().upper()


def int_to_hex(value):
    """A big number as upper-case hex without leading zeros (zero is "0")."""
    return format(value, "X")


def sha256_hex(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return hashlib.sha256(text).hexdigest().upper()


def sha1_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha1(data).hexdigest().upper()


def random_hex(bits):
    return hexu(secrets.token_bytes(bits // 8))


def zbase32(data):
    """z-base-32, most significant bit first, last group padded with zero bits."""
    bits = "".join(format(b, "08b") for b in data)
    if len(bits) % 5:
        bits += "0" * (5 - len(bits) % 5)
    return "".join(ZB32_ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def box_uid(provider_url, box_id):
    """The box identifier: z-base-32 of SHA-1 over the provider URL, ":" and the id."""
    digest = hashlib.sha1((provider_url + ":" + str(box_id)).encode("utf-8")).digest()
    return zbase32(digest)


def box_uid_hex(provider_url, box_id):
    return hashlib.sha1((provider_url + ":" + str(box_id)).encode("utf-8")).hexdigest().upper()


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode("ascii")


def envelope_sig(op, iv, enc_data, session_key):
    """MAC of an encrypted SDK request (and, with the status in place of the op, of its reply)."""
    return sha256_hex(op + ":" + iv + ":" + enc_data + ":" + session_key)


# --- AES-256 with PKCS#7 -------------------------------------------------

def _pad(data):
    p = sympadding.PKCS7(128).padder()
    return p.update(data) + p.finalize()


def _unpad(data):
    u = sympadding.PKCS7(128).unpadder()
    return u.update(data) + u.finalize()


def aes_cbc_encrypt(key_hex, iv_hex, plain):
    if isinstance(plain, str):
        plain = plain.encode("utf-8")
    enc = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).encryptor()
    return enc.update(_pad(plain)) + enc.finalize()


def aes_cbc_decrypt(key_hex, iv_hex, cipher_bytes):
    dec = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).decryptor()
    return _unpad(dec.update(cipher_bytes) + dec.finalize())


def encrypt_string(key_hex, iv_hex, text):
    """EncryptString("cbc-aes-256", text, key, iv): upper-case hex ciphertext."""
    return hexu(aes_cbc_encrypt(key_hex, iv_hex, text))


def decrypt_string(key_hex, iv_hex, cipher_hex):
    return aes_cbc_decrypt(key_hex, iv_hex, bytes.fromhex(cipher_hex)).decode("utf-8")


def aes_ecb_encrypt(key_hex, plain):
    if isinstance(plain, str):
        plain = plain.encode("utf-8")
    enc = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.ECB()).encryptor()
    return enc.update(_pad(plain)) + enc.finalize()


def aes_ecb_decrypt(key_hex, cipher_bytes):
    dec = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.ECB()).decryptor()
    return _unpad(dec.update(cipher_bytes) + dec.finalize())


# --- RSA -------------------------------------------------------------------

def load_private_hex(hex_der):
    return serialization.load_der_private_key(bytes.fromhex(hex_der), password=None)


class LazyPrivateKeys(dict):
    """Private keys by id, each read from its hex file when first used: the
    library checks an RSA key as it loads it (about 40 ms each), and a run
    uses few of them."""

    def __init__(self, paths):
        super().__init__()
        self._paths = dict(paths)

    def __missing__(self, key_id):
        with open(self._paths[key_id]) as f:  # KeyError for an id without a file
            key = load_private_hex(f.read().strip())
        self[key_id] = key
        return key

    def __contains__(self, key_id):
        return key_id in self._paths


def load_public_hex(hex_der):
    return serialization.load_der_public_key(bytes.fromhex(hex_der))


def public_hex(key):
    """Upper-case hex of the DER SubjectPublicKeyInfo."""
    pub = key.public_key() if hasattr(key, "public_key") else key
    return hexu(pub.public_bytes(serialization.Encoding.DER,
                                 serialization.PublicFormat.SubjectPublicKeyInfo))


def private_hex(key):
    """Upper-case hex of the DER PKCS#8 private key."""
    return hexu(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def rsa_sign(private_key, message):
    """PKCS#1 v1.5 with SHA-256 over the ASCII bytes of the message text; upper-case hex."""
    return hexu(private_key.sign(message.encode("ascii"), padding.PKCS1v15(), hashes.SHA256()))


def rsa_verify(public_key, message, signature_hex):
    if not is_upper_hex(signature_hex) or not signature_hex:
        return False
    try:
        public_key.verify(bytes.fromhex(signature_hex), message.encode("ascii"),
                          padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


def rsa_encrypt_hex(public_key, message_hex):
    """Encrypts the bytes that the hex message encodes (PKCS#1 v1.5); upper-case hex."""
    return hexu(public_key.encrypt(bytes.fromhex(message_hex), padding.PKCS1v15()))


def rsa_decrypt(private_key, cipher_hex):
    return private_key.decrypt(bytes.fromhex(cipher_hex), padding.PKCS1v15())


def generate_rsa(bits):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


# --- Diffie-Hellman -----------------------------------------------------

def dh_new_secret(bits=1536):
    return secrets.randbits(bits) | (1 << (bits - 1))


def dh_public(secret):
    return pow(DH_G, secret, DH_P)


def dh_session_key(peer_public, secret):
    """K = peer^secret mod p as upper-case hex without leading zeros; the session key
    is the upper-case hex SHA-256 of that text."""
    k = pow(peer_public, secret, DH_P)
    return sha256_hex(int_to_hex(k))
