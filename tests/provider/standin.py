#!/usr/bin/python3
"""Starts the local provider stand-in on 127.0.0.1 over HTTPS.

Example: /usr/bin/python3 tests/provider/standin.py --port 0 --state /tmp/vt --ready-file /tmp/vt/ready.json
"""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vtstandin.server import Standin  # noqa: E402


def write_ready(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f, indent=2)
    os.replace(tmp, path)


async def run(args):
    srv = Standin(args.state, host=args.host, port=args.port, provider_url=args.provider_url,
                  tls_dir=args.tls_dir, extra_hosts=args.cert_host, quiet=args.quiet,
                  capture_dir=args.capture)
    await srv.start()
    info = srv.ready_info()
    if args.ready_file:
        write_ready(args.ready_file, info)
    demo = info["demo"]
    print("Vantoro provider stand-in listening on %s" % info["providerUrl"], flush=True)
    print("  CA certificate: %s" % info["caFile"])
    print("  lookup hosts:   %s (port %d, resolve them to 127.0.0.1)" % (", ".join(info["lookupHosts"]), info["port"]))
    print("  site:           %s (the provider list and the sign-up page)" % info["siteUrl"])
    print("  demo account:   %s / %s (user name %s)" % (demo["email"], demo["password"], demo["userName"]))
    print("  control:        %s with header X-Control-Token: %s" % (info["controlUrl"], info["controlToken"]),
          flush=True)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, srv.request_shutdown)
    await srv.stop_event.wait()
    await srv.stop()


def main():
    parser = argparse.ArgumentParser(description="Vantoro provider stand-in")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: an ephemeral port)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback)")
    parser.add_argument("--state", default=os.path.join(os.getcwd(), "standin-state"),
                        help="folder of the SQLite state file, the chunks and the test CA")
    parser.add_argument("--ready-file", help="JSON file written once the server listens")
    parser.add_argument("--provider-url", help="provider URL announced to clients "
                        "(default https://127.0.0.1:PORT/)")
    parser.add_argument("--tls-dir", help="folder of the test CA and server certificate (default STATE/tls)")
    parser.add_argument("--cert-host", action="append", default=[], help="extra DNS name for the certificate")
    parser.add_argument("--quiet", action="store_true", help="do not print protocol violations")
    parser.add_argument("--capture", metavar="DIR", help="keep every request field and file part, websocket "
                        "message and decrypted SDK transaction in DIR (kept across restarts)")
    args = parser.parse_args()
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
