"""The stand-in's HTTPS server: one aiohttp application on one loopback port that
serves the box endpoint, the SDK endpoint, the lookup service, the notification
websocket and the control interface for tests."""

import asyncio
import base64
import copy
import json
import os
import secrets
import ssl
import sys
import time
import zlib

from aiohttp import web

from . import ca, crypto, replyfault, updateapi
from .checks import Malformed
from .store import Store

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_KEYS = os.path.join(HERE, "keys")

DEFAULT_CONFIG = {
    "providerName": "Vantoro Test Provider",
    "providerId": 1,
    "providerHomepage": "https://provider.vantoro.test/",
    "publishLimit": "100",
    "providerVersion": "4.2.0",   # "providerVersion" of the connect reply
    "boxVersion": "4.2.0",        # "version" of every box-endpoint reply
    "signingKeyIndex": 2,         # provider signature key that signs "providerData"
    "nodes": 2,                   # number of provider nodes records are spread over
    "node": 0,                    # 0: new records go to the nodes in turn; n: all to node n
    "pageSize": 200,              # records per pull reply before "hasMore"
    "pingInterval": 300,          # seconds between websocket pings
    "memberInfo": "vantoro member",
    "boxMax": 1024,               # "boxMax" of getMetrics, megabytes
    "boxCurrent": None,           # "boxCurrent" of getMetrics, megabytes (may have a fraction);
                                  # None: the size of the stored chunks of the account's own boxes
}

FAULT_KINDS = {"code", "status", "empty", "notJson", "cut", "delay", "checksum", "version",
               "refuse", "ws404", "wsBadAccept", "wsClose", "wsSilent", "wsFlood", replyfault.KIND,
               updateapi.KIND_HTTP}
PUSH_OPS = {"newFile", "updateFile", "fileChunk", "event"}

DEMO_ACCOUNTS = [
    {"userName": "demo", "password": "demo-password", "email": "demo@vantoro.test", "realName": "Demo User"},
    {"userName": "friend", "password": "friend-password", "email": "friend@vantoro.test",
     "realName": "Friend User"},
]


def _tiny_png():
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    ihdr = (1).to_bytes(4, "big") + (1).to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    raw = zlib.compress(b"\x00\x2a\x6f\xb0")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


# A form part is taken in pieces of up to this size. The part reader's own
# read() goes 8 KiB a call, and at that pace taking in a 5 MiB chunk costs the
# stand-in more than the transfer itself; the part's end is found by the same
# boundary search either way.
PART_PIECE = 1 << 20


async def read_part(part):
    pieces = []
    while not part.at_eof():
        pieces.append(await part.read_chunk(PART_PIECE))
    return b"".join(pieces)


class Keys:
    """The stand-in's private keys, each loaded when first used."""

    def __init__(self, folder):
        def path(name):
            return os.path.join(folder, name + ".key.hex")
        self.provider_sig = crypto.LazyPrivateKeys({i: path("provider-sig-%d" % i) for i in range(1, 5)})
        self.clearing = crypto.LazyPrivateKeys({"5": path("clearing-5"), "1": path("clearing-1")})
        self._single = crypto.LazyPrivateKeys({"provider": path("provider"),
                                               "builtin-identity": path("builtin-identity")})

    @property
    def provider(self):
        return self._single["provider"]

    @property
    def builtin_identity(self):
        return self._single["builtin-identity"].public_key()

    @property
    def provider_public_hex(self):
        return crypto.public_hex(self.provider)


class Fault:
    def __init__(self, spec, fault_id):
        self.id = fault_id
        self.spec = dict(spec)
        self.kind = spec["kind"]
        self.op = spec.get("op")
        self.endpoint = spec.get("endpoint")
        self.left = int(spec.get("count", 1))

    def matches(self, endpoint, op):
        if self.endpoint not in (None, endpoint):
            return False
        if self.op in (None, "*", op):
            return True
        return self.op == "push" and op in PUSH_OPS

    def describe(self):
        d = dict(self.spec)
        d.update({"id": self.id, "left": self.left})
        return d


class Standin:
    def __init__(self, state_dir, host="127.0.0.1", port=0, provider_url=None, keys_dir=None,
                 tls_dir=None, extra_hosts=(), quiet=False, capture_dir=None):
        self.state_dir = os.path.abspath(state_dir)
        self.host = host
        self.port = port
        self.fixed_provider_url = provider_url
        self.quiet = quiet
        self.keys = Keys(keys_dir or DEFAULT_KEYS)
        self.update_keys = updateapi.load_keys(keys_dir or DEFAULT_KEYS)
        self.tls = ca.make_ca(tls_dir or os.path.join(self.state_dir, "tls"),
                              hosts=ca.DEFAULT_HOSTS + list(extra_hosts))
        self.lookup_hosts = list(ca.LOOKUP_HOSTS)
        self.store = Store(self.state_dir)
        self.control_token = secrets.token_hex(16)
        self.log = []
        self.violations = []
        self.faults = []
        self.next_fault_id = 1
        self.connects = {}      # webSession -> pending key exchange
        self.sessions = {}      # webSession -> logged-in session
        self.ws_clients = set()
        self.provider_list = None  # the site's provider list; None: the stand-in itself
        self.node_turn = 0
        self.runner = None
        # End-to-end runs: every byte the clients send, kept in a folder (e2e.py).
        self.capture = _e2e.Capture(capture_dir) if capture_dir else None
        for acc in DEMO_ACCOUNTS:
            if not self.store.account_by_name(acc["userName"]):
                self.store.add_account(acc["userName"], acc["password"], acc["email"], acc["realName"])

    # --- configuration -----------------------------------------------------
    def config(self):
        cfg = dict(DEFAULT_CONFIG)
        cfg.update(self.store.get_config("settings", {}))
        return cfg

    def set_config(self, changes):
        unknown = [k for k in changes if k not in DEFAULT_CONFIG]
        if unknown:
            raise Malformed("unknown config keys " + ", ".join(unknown))
        cur = self.store.get_config("settings", {})
        cur.update(changes)
        self.store.set_config("settings", cur)
        return self.config()

    @property
    def provider_url(self):
        return self.fixed_provider_url or "https://127.0.0.1:%d/" % self.port

    def provider_data(self):
        idx = int(self.config()["signingKeyIndex"])
        key = self.keys.provider_public_hex
        sig = crypto.rsa_sign(self.keys.provider_sig[idx], key)
        return "%d|%s|%s" % (idx, sig, key)

    def provider_configuration(self):
        cfg = self.config()
        logo = base64.b64encode(_tiny_png()).decode("ascii")

        # The client fills the bracketed placeholders, so a mail caught at
        # /_control/mails shows what went into each.
        def template(lang):
            html = ("<html lang=\"[LANGUAGE]\"><body><p>(%s) [SENDER] invites [NAME] to the vantoro [TITLE].</p>"
                    "<p>[MESSAGE]</p><p><a href=\"[PROVIDERHP]\">[PROVIDERHP]</a></p></body></html>" % lang)
            return base64.b64encode(html.encode("utf-8")).decode("ascii")
        conf = {
            "providerName": cfg["providerName"],
            "providerData": self.provider_data(),
            "providerUrl": self.provider_url,
            "providerHomepage": cfg["providerHomepage"],
            "publishLimit": cfg["publishLimit"],
            "providerLogo": logo,
            "boxInviteDE": template("de"),
            "boxInviteEN": template("en"),
            "boxInviteFR": template("fr"),
        }
        conf["confChkSum"] = crypto.sha256_hex(json.dumps(conf, sort_keys=True))
        return conf

    def next_node(self):
        cfg = self.config()
        if int(cfg["node"]) > 0:
            return int(cfg["node"])
        self.node_turn = self.node_turn % max(1, int(cfg["nodes"])) + 1
        return self.node_turn

    # --- request log and faults ------------------------------------------------
    def new_entry(self, endpoint, request=None, **fields):
        entry = {"seq": len(self.log) + 1, "time": time.time(), "endpoint": endpoint}
        if request is not None:
            entry.update({"method": request.method, "path": request.path,
                          "host": (request.host or "").rsplit(":", 1)[0] if request.host and
                          not request.host.startswith("[") else request.host,
                          "query": request.query_string})
        entry.update(fields)
        self.log.append(entry)
        if self.capture is not None and endpoint == "ws" and "message" in fields:
            self.capture.websocket(fields.get("op"), fields.get("connection"), fields["message"])
        return entry

    def violation(self, entry, desc):
        entry["violation"] = desc
        self.violations.append({"seq": entry["seq"], "endpoint": entry.get("endpoint"),
                                "op": entry.get("op"), "desc": desc})
        if not self.quiet:
            print("stand-in: PROTOCOL VIOLATION (%s %s): %s" % (entry.get("endpoint"), entry.get("op"), desc),
                  file=sys.stderr, flush=True)

    def add_fault(self, spec):
        if not isinstance(spec, dict) or spec.get("kind") not in FAULT_KINDS:
            raise Malformed("fault needs a \"kind\" out of " + ", ".join(sorted(FAULT_KINDS)))
        count = spec.get("count", 1)
        if not isinstance(count, int) or count < 1:
            raise Malformed("fault \"count\" must be a number >= 1")
        _dlfaults.validate(spec)
        updateapi.validate_fault(spec)
        from . import pushfaults
        pushfaults.validate(spec)
        if spec["kind"] == "code" and not isinstance(spec.get("code"), int) and \
                not ("code" in spec and spec["code"] is None):
            raise Malformed("a \"code\" fault needs a numeric \"code\" (or null)")
        if spec["kind"] == "status" and not isinstance(spec.get("status"), str):
            raise Malformed("a \"status\" fault needs a \"status\" text")
        if spec["kind"] == "delay" and not isinstance(spec.get("ms"), int):
            raise Malformed("a \"delay\" fault needs \"ms\"")
        if spec["kind"] == replyfault.KIND and replyfault.check(spec):
            raise Malformed(replyfault.check(spec))
        fault = Fault(spec, self.next_fault_id)
        self.next_fault_id += 1
        self.faults.append(fault)
        return fault

    def take_fault(self, entry, endpoint, op, kinds=None):
        for fault in self.faults:
            if (kinds is None or fault.kind in kinds) and fault.matches(endpoint, op) \
                    and not _dlfaults.restricted_out(fault, entry):
                fault.left -= 1
                if fault.left <= 0:
                    self.faults.remove(fault)
                entry.setdefault("faults", []).append(fault.kind)
                return fault
        return None

    # --- replies ---------------------------------------------------------------
    @staticmethod
    def json_response(obj, status=200):
        return web.Response(status=status, text=json.dumps(obj, separators=(",", ":")),
                            content_type="application/json")

    async def generic_fault(self, request, entry, fault, normal):
        """Applies the faults every HTTP endpoint knows. Returns a response to send
        instead of the normal one, or None to go on (after a delay)."""
        if fault is None:
            return None
        if fault.kind == "empty":
            return web.Response(status=200, body=b"")
        if fault.kind == "notJson":
            return web.Response(status=200, text="<html><body>Service temporarily unavailable</body></html>",
                                content_type="text/html")
        if fault.kind == "delay":
            await asyncio.sleep(fault.spec["ms"] / 1000.0)
            return None
        if fault.kind == "cut":
            entry["_cut"] = True
            return None
        return None

    async def cut_response(self, request, resp):
        body = resp.body if isinstance(resp.body, (bytes, bytearray)) else b""
        if not body:
            body = b"{}"
        headers = {k: v for k, v in resp.headers.items() if k.lower() not in ("content-length",)}
        sr = web.StreamResponse(status=resp.status, headers=headers)
        sr.content_length = len(body)
        await sr.prepare(request)
        await sr.write(body[:max(1, len(body) // 2)])
        await asyncio.sleep(0.05)
        if request.transport is not None:
            request.transport.abort()
        return sr

    # --- dispatch --------------------------------------------------------------
    async def handle(self, request):
        from . import boxapi, control, lookup, sdkapi, site, wsapi
        path = request.path
        host = (request.host or "").rsplit(":", 1)[0]
        if path.startswith("/_control/"):
            return await control.handle(self, request)
        if path.startswith("/enforced/") and request.method == "GET":
            from . import billapi
            return await billapi.serve_enforced(self, request)
        if host == site.SITE_HOST:
            return await site.handle(self, request)
        if host == updateapi.UPDATE_HOST:
            return await updateapi.handle(self, request)
        if host in self.lookup_hosts:
            endpoint, handler = "lookup", lookup.handle
            if path != "/" or request.method != "POST":
                entry = self.new_entry("lookup", request)
                self.violation(entry, "lookup service request to %s %s" % (request.method, path))
                return web.Response(status=404, text="not found")
        elif path.endswith("vnws") and request.method == "GET":
            return await wsapi.handle(self, request)
        elif path in ("/box.php", "//box.php"):
            endpoint, handler = "box", boxapi.handle
        elif path == "/vantix2.php":
            endpoint, handler = "sdk", sdkapi.handle
        else:
            entry = self.new_entry("unknown", request)
            self.violation(entry, "no such endpoint: %s %s" % (request.method, path))
            return web.Response(status=404, text="not found")
        entry = self.new_entry(endpoint, request)
        try:
            if request.method != "POST":
                raise Malformed("%s expects POST, got %s" % (endpoint, request.method))
            resp = await handler(self, request, entry)
        except Malformed as e:
            self.violation(entry, str(e))
            reply = {"status": "ERROR", "code": 77, "desc": "malformed request: " + str(e)}
            if endpoint == "box":
                reply["version"] = self.config()["boxVersion"]
            resp = self.json_response(reply, status=400)
            entry["reply"] = reply
        if self.capture is not None:
            self.capture.decrypted(entry)
        if entry.get("_cut"):
            entry.pop("_cut")
            entry["cut"] = True
            return await self.cut_response(request, resp)
        return resp

    async def read_form(self, request, entry, allowed, file_fields=()):
        """The multipart form: a dict of text fields and (name -> bytes, filename) file parts.

        The client sends its file part without a file name or content type, so a part is
        a file part by its field name (`file_fields`), read as raw bytes; every other
        part is UTF-8 text."""
        ctype = request.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data"):
            raise Malformed("body is not multipart/form-data but " + repr(ctype))
        reader = await request.multipart()
        texts, files, seen = {}, {}, set()
        while True:
            part = await reader.next()
            if part is None:
                break
            name = part.name
            if name is None:
                raise Malformed("a form part has no name")
            if name in seen:
                raise Malformed("form field %r appears more than once" % name)
            seen.add(name)
            if name not in allowed:
                raise Malformed("unexpected form field %r" % name)
            raw = await read_part(part)
            if name in file_fields:
                files[name] = (raw, part.filename)
            else:
                try:
                    texts[name] = raw.decode("utf-8")
                except UnicodeDecodeError:
                    raise Malformed("form field %r is not UTF-8 text" % name)
        entry["fields"] = sorted(list(texts) + list(files))
        if self.capture is not None:
            self.capture.request(entry, texts, files)
        for name, (data, filename) in files.items():
            entry.setdefault("files", {})[name] = {"size": len(data), "filename": filename,
                                                   "sha1": crypto.sha1_hex(data)}
        return texts, files

    @staticmethod
    def parse_data(texts):
        if "data" not in texts:
            raise Malformed('form field "data" is missing')
        try:
            data = json.loads(texts["data"])
        except ValueError as e:
            raise Malformed('form field "data" is not JSON: %s' % e)
        return data

    # --- notifications -----------------------------------------------------------
    def notify(self, box_id):
        from . import wsapi
        wsapi.notify(self, crypto.box_uid(self.provider_url, box_id))

    # --- life cycle ----------------------------------------------------------------
    def make_app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        return app

    async def start(self):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.tls["cert"], self.tls["key"])
        self.runner = web.AppRunner(self.make_app(), access_log=None, handle_signals=False)
        await self.runner.setup()
        site = web.TCPSite(self.runner, self.host, self.port, ssl_context=ctx, shutdown_timeout=1.0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.stop_event = asyncio.Event()
        return self.port

    async def stop(self):
        from . import wsapi
        await wsapi.close_all(self)
        if self.runner:
            await self.runner.cleanup()
            self.runner = None
        self.store.close()

    def ready_info(self):
        return {
            "pid": os.getpid(),
            "host": self.host,
            "port": self.port,
            "providerUrl": self.provider_url,
            "caFile": self.tls["ca"],
            "lookupHosts": self.lookup_hosts,
            "lookupUrls": ["https://%s:%d/" % (h, self.port) for h in self.lookup_hosts],
            "siteUrl": "https://www.vantoro.test:%d/" % self.port,
            "controlUrl": "https://127.0.0.1:%d/_control/" % self.port,
            "controlToken": self.control_token,
            "stateDir": self.state_dir,
            "keysDir": os.path.abspath(DEFAULT_KEYS),
            "demo": dict(DEMO_ACCOUNTS[0]),
            "accounts": copy.deepcopy(DEMO_ACCOUNTS),
        }


def _request_shutdown(self):
    if getattr(self, "stop_event", None) is not None:
        self.stop_event.set()


Standin.request_shutdown = _request_shutdown


from . import e2e as _e2e  # noqa: E402

# Download faults live in a module of their own; their kinds join the table.
from . import dlfaults as _dlfaults  # noqa: E402
FAULT_KINDS.update(_dlfaults.KINDS)
