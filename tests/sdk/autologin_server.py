#!/usr/bin/python3
"""An HTTPS server for the SDK's old web auto-login test, on 127.0.0.1 with an ephemeral port.

Prints "PORT <n>" once it listens. GET /phpAutoLogin.php without "u" answers
"OK|<salt>|<token>"; with "u" and "p" it answers "OK" when p is the lower-case
hex SHA-1 of (SHA-1 of the password, SHA-1 of the salt), else "WRONG". Every
request line is appended to the log file.
"""
import argparse
import hashlib
import http.server
import ssl
import sys
import urllib.parse

SALT = "saltsalt12345"
TOKEN = "tok12=abcdef"


def sha1(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(self.server.log, "a") as f:
            f.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/phpAutoLogin.php":
            body = b"no such page"
        elif "u" not in query:
            body = ("OK|%s|%s" % (SALT, TOKEN)).encode()
        else:
            expected = sha1(sha1(self.server.password) + sha1(SALT))
            ok = query.get("p", [""])[0] == expected and query["u"][0] == self.server.user
            body = b"OK" if ok else b"WRONG"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.log, srv.user, srv.password = a.log, a.user, a.password
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
