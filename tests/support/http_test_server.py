#!/usr/bin/python3
"""A small HTTP/HTTPS server for the transport tests, on 127.0.0.1 with an ephemeral port.

Prints "PORT <n>" on its first line once it listens. Routes:
  /echo              method, content type and the raw request body
  /upload            reads the body and answers with its length
  /status/<code>     that status with the body "error body <code>"
  /bytes/<n>         n bytes of "0123456789" repeated
  /pac/<rule>        a proxy auto-config script that returns the (URL-encoded) rule
  /nul               a body with a NUL byte inside
  /headers           extra header lines
  /peer              the client's port (to see whether a connection was reused)
  /stall/<n>         announces 2n bytes, sends n, then goes silent
  /reply/<body>/...  the URL-encoded body as a JSON reply, whatever follows (a provider URL
                     that always gives the same answer)
"""
import argparse
import http.server
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.request_log:
            with self.server.log_lock, open(self.server.request_log, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))

    def read_body(self, keep=True):
        length = int(self.headers.get("Content-Length") or 0)
        chunks = []
        total = 0
        while total < length:
            data = self.rfile.read(min(1 << 20, length - total))
            if not data:
                break
            total += len(data)
            if keep:
                chunks.append(data)
        return b"".join(chunks), total

    def send(self, code, body, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        path = self.path.split("?", 1)[0]
        if path == "/echo":
            body, _ = self.read_body()
            head = "METHOD %s\nCT %s\nLEN %d\n\n" % (self.command, self.headers.get("Content-Type", ""), len(body))
            self.send(200, head.encode() + body)
        elif path == "/upload":
            _, total = self.read_body(keep=False)
            self.send(200, ("received %d" % total).encode())
        elif path.startswith("/status/"):
            self.read_body(keep=False)
            code = int(path.rsplit("/", 1)[1])
            self.send(code, ("error body %d" % code).encode(), "text/plain")
        elif path.startswith("/bytes/"):
            n = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = b"0123456789" * 6554
            sent = 0
            while sent < n:
                piece = block[: min(len(block), n - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        elif path.startswith("/pac/"):
            rule = urllib.parse.unquote(path[len("/pac/"):])
            script = 'function FindProxyForURL(url, host) { return "%s"; }\n' % rule
            self.send(200, script.encode(), "application/x-ns-proxy-autoconfig")
        elif path.startswith("/reply/"):
            self.read_body(keep=False)
            body = urllib.parse.unquote(path[len("/reply/"):].split("/", 1)[0])
            self.send(200, body.encode(), "application/json")
        elif path == "/nul":
            self.send(200, b"abc\x00def")
        elif path == "/headers":
            self.send(200, b"ok", "text/html; charset=UTF-8", [("X-Test", "a: b")])
        elif path == "/peer":
            self.send(200, str(self.client_address[1]).encode())
        elif path == "/endless":
            # A body without a length that does not end: sent until the client
            # gives up, at most 256 MiB so that the server stops by itself.
            self.read_body(keep=False)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.close_connection = True
            block = b"e" * 65536
            try:
                for _ in range(4096):
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif path.startswith("/stall/"):
            n = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
        else:
            self.send(404, b"no such route", "text/plain")

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--log")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.request_log = args.log
    server.log_lock = threading.Lock()
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
