"""A small client of the provider protocols for the stand-in's own tests.

It is written from the protocol description on its own (it does not use the
stand-in's modules), so that the stand-in and this client cannot share a mistake."""

import base64
import hashlib
import http.client
import json
import os
import secrets
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import uuid

from cryptography.hazmat.primitives import hashes, padding as sympad, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
PROVIDER_DIR = os.path.dirname(HERE)
KEYS = os.path.join(PROVIDER_DIR, "keys")
PYTHON = "/usr/bin/python3"


# --- crypto of the client side --------------------------------------------------

def H(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest().upper()


def rnd(bits):
    return secrets.token_hex(bits // 8).upper()


def aes_enc(key_hex, iv_hex, plain):
    if isinstance(plain, str):
        plain = plain.encode("utf-8")
    p = sympad.PKCS7(128).padder()
    e = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).encryptor()
    return (e.update(p.update(plain) + p.finalize()) + e.finalize()).hex().upper()


def aes_dec(key_hex, iv_hex, cipher_hex):
    d = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).decryptor()
    u = sympad.PKCS7(128).unpadder()
    return u.update(d.update(bytes.fromhex(cipher_hex)) + d.finalize()) + u.finalize()


def aes_ecb_dec(key_hex, cipher_hex):
    d = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.ECB()).decryptor()
    u = sympad.PKCS7(128).unpadder()
    return u.update(d.update(bytes.fromhex(cipher_hex)) + d.finalize()) + u.finalize()


def key_file(name):
    with open(os.path.join(KEYS, name)) as f:
        return f.read().strip()


def private_key(name):
    return serialization.load_der_private_key(bytes.fromhex(key_file(name + ".key.hex")), None)


def public_key(name):
    return serialization.load_der_public_key(bytes.fromhex(key_file(name + ".pub.hex")))


def sign(priv, message):
    return priv.sign(message.encode("ascii"), padding.PKCS1v15(), hashes.SHA256()).hex().upper()


def verify(pub, message, sig_hex):
    try:
        pub.verify(bytes.fromhex(sig_hex), message.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
        return True
    except Exception:
        return False


def rsa_encrypt(pub, message_hex):
    return pub.encrypt(bytes.fromhex(message_hex), padding.PKCS1v15()).hex().upper()


def dh_group():
    """p and g of RFC 5114 section 2.3, taken from OpenSSL's own table."""
    from cryptography.hazmat.primitives.serialization import load_pem_parameters
    out = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_rfc5114:3"],
                         check=True, capture_output=True).stdout
    nums = load_pem_parameters(out).parameter_numbers()
    return nums.p, nums.g


def zb32(data):
    alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769"
    n = int.from_bytes(data, "big")
    bits = len(data) * 8
    pad = (5 - bits % 5) % 5
    n <<= pad
    count = (bits + pad) // 5
    return "".join(alphabet[(n >> (5 * (count - 1 - i))) & 31] for i in range(count))


def box_uid(provider_url, box_id):
    return zb32(hashlib.sha1(("%s:%d" % (provider_url, box_id)).encode()).digest())


# --- the server process ------------------------------------------------------------

class Server:
    """The stand-in started as its own process, as other languages' tests start it."""

    def __init__(self, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="vt-standin-")
        self.ready = os.path.join(self.dir, "ready.json")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w")
        self.proc = subprocess.Popen([PYTHON, os.path.join(PROVIDER_DIR, "standin.py"), "--port", "0",
                                      "--state", os.path.join(self.dir, "state"), "--ready-file", self.ready,
                                      "--quiet"] + list(extra_args),
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.time() + 30
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("stand-in did not start: " + open(self.stderr.name).read())
            time.sleep(0.05)
        with open(self.ready) as f:
            self.info = json.load(f)
        self.port = self.info["port"]
        self.ctx = ssl.create_default_context(cafile=self.info["caFile"])

    def stop(self):
        """Stops the process, removes its folder and returns what it wrote on stderr."""
        try:
            self.control("POST", "shutdown")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.stderr.close()
        with open(self.stderr.name) as f:
            text = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)
        return text

    # --- HTTP ---------------------------------------------------------------
    def connection(self, host="127.0.0.1"):
        ctx, port = self.ctx, self.port

        class Conn(http.client.HTTPSConnection):
            def connect(self):
                sock = socket.create_connection(("127.0.0.1", port), 10)
                self.sock = ctx.wrap_socket(sock, server_hostname=host)
        return Conn(host, port, timeout=20, context=ctx)

    def request(self, method, path, body=None, headers=None, host="127.0.0.1"):
        conn = self.connection(host)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def post_form(self, path, fields, host="127.0.0.1"):
        """fields: list of (name, text) or (name, bytes, filename) for a file part (the name is not sent)."""
        boundary = uuid.uuid4().hex
        parts = []
        for f in fields:
            if len(f) == 2:
                parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' % (boundary, f[0])).encode()
                             + f[1].encode("utf-8") + b"\r\n")
            else:
                # As the client sends it: raw bytes, no file name and no content type.
                parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' % (boundary, f[0])).encode()
                             + f[1] + b"\r\n")
        body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
        return self.request("POST", path, body, {"Content-Type": "multipart/form-data; boundary=" + boundary},
                            host=host)

    def post_json(self, path, obj, host="127.0.0.1", extra=()):
        status, headers, body = self.post_form(path, [("data", json.dumps(obj, separators=(",", ":")))] +
                                               list(extra), host=host)
        return json.loads(body)

    def control(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, _, out = self.request(method, "/_control/" + route, data,
                                      {"X-Control-Token": self.info["controlToken"],
                                       "Content-Type": "application/json"})
        reply = json.loads(out or b"{}")
        if status != 200:
            raise RuntimeError("control %s %s: %s %s" % (method, route, status, reply))
        return reply

    def fault(self, **spec):
        return self.control("POST", "faults", spec)["faults"][0]

    def log(self, since=0, **filters):
        q = "&".join("%s=%s" % kv for kv in filters.items())
        return self.control("GET", "log?since=%d%s" % (since, "&" + q if q else ""))["entries"]

    def log_mark(self):
        return self.control("GET", "log?since=1000000000")["next"]

    def violations(self):
        return self.control("GET", "violations")["violations"]


# --- SDK client -----------------------------------------------------------------------

class Sdk:
    def __init__(self, server, user, password, p_g=None):
        self.server = server
        self.user = user
        self.password = password
        self.p, self.g = p_g or dh_group()
        self.session = None
        self.sk = None
        self.provider_key = None

    def configuration(self):
        conf = self.server.post_json("/vantix2.php", {"op": "getConfiguration"})
        idx, sig, key = conf["providerData"].split("|")
        assert 2 <= int(idx) <= 4
        assert verify(public_key("provider-sig-%s" % idx), key, sig), "providerData signature"
        self.provider_key = serialization.load_der_public_key(bytes.fromhex(key))
        return conf

    def connect(self):
        if self.provider_key is None:
            self.configuration()
        salt = rnd(256)
        rep = self.server.post_json("/vantix2.php", {
            "op": "connect", "salt": salt, "appVersion": " 1.5.3-4343", "appName": "vantoro manager",
            "deviceName": "testhost", "deviceHash": H("testhost"), "os": "linux", "cipherList": [1],
            "protoVersion": 1})
        return salt, rep

    def login(self, key_id=1, identity_key=None, identity_hash=None, password=None):
        salt, rep = self.connect()
        assert rep["status"] == "OK", rep
        x_hex = rep["remainder"]
        digest = H("%d:1:%s:%s" % (rep["chosenCipher"], salt, x_hex))
        assert verify(self.provider_key, digest, rep["providerSig"]), "providerSig"
        Y = secrets.randbits(1536)
        y_hex = format(pow(self.g, Y, self.p), "X")
        K = format(pow(int(x_hex, 16), Y, self.p), "X")
        sk = H(K)
        login = {"username": self.user, "password": self.password if password is None else password,
                 "NtUsername": "tester", "NtHostname": "testhost", "keyId": key_id}
        if key_id > 1:
            login["identityHash"] = identity_hash
        iv = rnd(128)
        enc = aes_enc(sk, iv, json.dumps(login, separators=(",", ":")))
        mac = H("%s:%s:%s:%s" % (iv, enc, x_hex, y_hex))
        sig = sign(identity_key or private_key("builtin-identity"), mac)
        self.session = rep["webSessionId"]
        out = self.server.post_json("/vantix2.php?" + self.session, {
            "op": "login", "remainder": y_hex, "iv": iv, "encData": enc, "clientSig": sig})
        if out.get("status") != "OK":
            return out
        self.sk = sk
        self.provider_version = rep["providerVersion"]
        return json.loads(aes_dec(sk, out["iv"], out["encData"]))

    def url(self):
        return "/vantix2.php?" + self.session

    def decode(self, reply):
        assert reply["status"] == "OK", reply
        assert reply["sig"] == H("%s:%s:%s:%s" % (reply["status"], reply["iv"], reply["encData"], self.sk)), "reply MAC"
        return json.loads(aes_dec(self.sk, reply["iv"], reply["encData"]))

    def plain(self, op, decode=True):
        reply = self.server.post_json(self.url(), {"op": op})
        return self.decode(reply) if decode and reply.get("status") == "OK" else reply

    def transaction(self, op, data, decode=True, extra=()):
        text = json.dumps(data, separators=(",", ":"))
        iv = rnd(128)
        enc = aes_enc(self.sk, iv, text)
        env = {"op": op, "iv": iv, "encData": enc, "sig": H("%s:%s:%s:%s" % (op, iv, enc, self.sk))}
        reply = self.server.post_json(self.url(), env, extra=extra)
        return self.decode(reply) if decode and reply.get("status") == "OK" else reply


# --- box endpoint ---------------------------------------------------------------------

class Member:
    """One member's credentials of one box."""

    def __init__(self, server, box_id, email, access_code, box_key):
        self.server = server
        self.box_id = box_id
        self.email = email
        self.access_code = access_code
        self.box_key = box_key

    def base(self, op):
        return {"clientOs": "linux", "clientVersion": "1.5.3-4343", "op": op, "email": self.email,
                "accessCode": self.access_code, "boxId": self.box_id}

    def post(self, op, members=None, file=None, path="/box.php"):
        req = self.base(op)
        req.update(members or {})
        fields = [("data", json.dumps(req, separators=(",", ":")))]
        if file is not None:
            fields.append(("file", file[1], file[0]))
        status, headers, body = self.server.post_form(path, fields)
        return json.loads(body)

    def encrypt(self, text):
        iv = rnd(128)
        return aes_enc(self.box_key, iv, text), "cbc-aes-256|" + iv

    def new_file(self, name, perms=0o644):
        enc, cipher = self.encrypt(name)
        return self.post("push", {"dataType": "newFile", "name": enc, "perms": perms, "cipher": cipher})

    def pull(self, users=(0,), files=(0,), versions=(0,), events=(0,), box_time=False):
        extra = {"boxTime": 1} if box_time else {}
        extra.update({"files": list(files), "users": list(users), "versions": list(versions),
                      "events": list(events)})
        return self.post("pull", extra)

    def request_file(self, object_name, num, path="//box.php"):
        req = self.base("requestFile")
        req.update({"objectName": object_name, "chunkNum": num})
        return self.server.post_form(path, [("data", json.dumps(req, separators=(",", ":")))])


def make_box(server, sdk, email):
    box_key = rnd(256)
    code = rnd(64)
    iv = rnd(128)
    rep = sdk.transaction("createBox", {
        "userEmail": email, "userName": aes_enc(box_key, iv, "Demo User"),
        "userNotes": aes_enc(box_key, iv, "vantoro Owner"), "userCode": code,
        "cipher": "cbc-aes-256|" + iv})
    assert isinstance(rep["boxId"], str) and isinstance(rep["microTime"], str)
    assert isinstance(rep["objectName"], str) and len(rep["objectName"]) == 40
    return Member(server, int(rep["boxId"]), email, code, box_key), rep


def demo_box(server, dh):
    """The owner's credentials of a new box of the demo account."""
    demo = server.info["demo"]
    member, _ = make_box(server, login(server, demo, dh), demo["email"])
    return member


def login(server, account, dh):
    sdk = Sdk(server, account["userName"], account["password"], dh)
    data = sdk.login()
    assert data.get("status", "OK") == "OK", data
    return sdk



def server_from(ready_file):
    """A Server for a stand-in that runs already, from its ready file."""
    with open(ready_file) as f:
        info = json.load(f)
    srv = Server.__new__(Server)
    srv.info = info
    srv.port = info["port"]
    srv.ctx = ssl.create_default_context(cafile=info["caFile"])
    return srv


def make_boxes(srv, count):
    """`count` new boxes of the demo account, as dicts of boxId, uid, email, accessCode, boxKey."""
    account = srv.info["demo"]
    sdk = login(srv, account, dh_group())
    out = []
    for _ in range(count):
        member, _ = make_box(srv, sdk, account["email"])
        out.append({"boxId": member.box_id, "uid": box_uid(srv.info["providerUrl"], member.box_id),
                    "email": member.email, "accessCode": member.access_code, "boxKey": member.box_key})
    return out

def encrypt_chunks(box_key, iv, plain, chunk_size):
    """The version's chunks: the plain bytes cut at chunk_size (a final empty piece when the
    size is a multiple of it), each encrypted alone; names <n>_<SHA-1 of the encrypted chunk>."""
    pieces = [plain[i:i + chunk_size] for i in range(0, len(plain), chunk_size)]
    if len(plain) % chunk_size == 0:
        pieces.append(b"")
    out = []
    for n, piece in enumerate(pieces, 1):
        enc = bytes.fromhex(aes_enc(box_key, iv, piece))
        out.append(("%d_%s" % (n, hashlib.sha1(enc).hexdigest().upper()), enc))
    return out


# --- websocket client ----------------------------------------------------------------------

class WebSocket:
    def __init__(self, server, path="/vnws", key=None, host="127.0.0.1"):
        self.key = key or base64.b64encode(os.urandom(16)).decode()
        raw = socket.create_connection(("127.0.0.1", server.port), 10)
        self.sock = server.ctx.wrap_socket(raw, server_hostname=host)
        req = ("GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n" % (path, host, self.key))
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        text, _, self.buf = head.partition(b"\r\n\r\n")
        lines = text.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        expected = base64.b64encode(hashlib.sha1((self.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                                 .encode()).digest()).decode()
        self.accepted = self.headers.get("sec-websocket-accept") == expected

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send_json(self, obj):
        self.send(json.dumps(obj, separators=(",", ":")))

    def _read(self, n, deadline):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, timeout=5.0):
        """One frame: (opcode, payload bytes); raises socket.timeout when none arrives."""
        deadline = time.time() + timeout
        b0, b1 = self._read(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2, deadline))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8, deadline))[0]
        assert not b1 & 0x80, "server frames are not masked"
        return b0 & 0x0F, self._read(n, deadline)

    def recv_text(self, timeout=5.0):
        """The next text message (pings are answered on the way)."""
        deadline = time.time() + timeout
        while True:
            op, payload = self.recv(max(0.01, deadline - time.time()))
            if op == 9:
                self.send(payload, opcode=10)
                continue
            if op == 1:
                return payload.decode()
            if op == 8:
                raise ConnectionError("closed by the server: %r" % payload)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def split_documents(text):
    """The JSON documents written back to back in one message."""
    dec = json.JSONDecoder()
    docs, i = [], 0
    text = text.replace("\n", " ").replace("\r", " ")
    while i < len(text):
        while i < len(text) and text[i] == " ":
            i += 1
        if i >= len(text):
            break
        doc, i = dec.raw_decode(text, i)
        docs.append(doc)
    return docs
