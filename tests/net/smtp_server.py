#!/usr/bin/python3
"""A local SMTP server for the mail tests (aiosmtpd from Debian's python3-aiosmtpd).

Listens on 127.0.0.1 (--port 0 = an ephemeral port), prints the port on the
first line of standard output and appends one line per event to the events
file, fields separated by tabs: event, connection number, 1 when the
connection is encrypted (else 0), then
  connect
  auth   user, password
  mail   address
  rcpt   address
  data   path of a file that holds the received message bytes
With --cert/--key the server offers STARTTLS. AUTH is offered with and without
TLS, so that a test sees whether a client would hand out its password
unencrypted. --any-password accepts every password for the user.
"""
import argparse
import asyncio
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, path):
        self.path = path
        self.count = 0

    def write(self, ev, conn, tls=False, *fields):
        clean = [str(x).replace("\t", " ").replace("\r", "\\r").replace("\n", "\\n") for x in fields]
        with open(self.path, "a", encoding="utf-8") as f:
            f.write("\t".join([ev, str(conn), "1" if tls else "0"] + clean) + "\n")

    def data(self, content):
        self.count += 1
        path = "%s.data%d" % (self.path, self.count)
        with open(path, "wb") as f:
            f.write(content)
        return path


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.recorder.write("mail", server.conn_id, session.ssl is not None, address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.recorder.write("rcpt", server.conn_id, session.ssl is not None, address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        self.recorder.write("data", server.conn_id, session.ssl is not None, self.recorder.data(content))
        return "250 Message accepted"


class CountingSMTP(SMTP):
    counter = 0

    def connection_made(self, transport):
        # STARTTLS calls this again for the same connection; only the first counts.
        if not hasattr(self, "conn_id"):
            CountingSMTP.counter += 1
            self.conn_id = CountingSMTP.counter
            self.recorder.write("connect", self.conn_id)
        super().connection_made(transport)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--events", required=True)
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--any-password", action="store_true")
    args = parser.parse_args()

    recorder = Recorder(args.events)
    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        user = password = ""
        if isinstance(auth_data, LoginPassword):
            user = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
        recorder.write("auth", server.conn_id, session.ssl is not None, user, password)
        ok = user == args.user and (args.any_password or password == args.password)
        return AuthResult(success=ok, handled=False)

    def factory():
        smtp = CountingSMTP(Handler(recorder), hostname="localhost", tls_context=tls_context,
                            auth_require_tls=False, authenticator=authenticator, decode_data=False)
        smtp.recorder = recorder
        return smtp

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=args.port))
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    # Never outlive the test that started it.
    loop.call_later(600, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
