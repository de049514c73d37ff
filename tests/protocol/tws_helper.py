#!/usr/bin/python3
"""Test helper of the notification thread's tests: makes boxes at a running provider
stand-in and changes them, through the stand-in's own test client.

  tws_helper.py boxes READY_FILE COUNT      -> JSON list of {boxId, uid, email, accessCode, boxKey}
  tws_helper.py change READY_FILE BOX_JSON  -> posts one new file into the box
"""

import json
import os
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "provider", "tests"))
import vtclient as vc  # noqa: E402


def server_from(ready_file):
    with open(ready_file) as f:
        info = json.load(f)
    srv = vc.Server.__new__(vc.Server)
    srv.info = info
    srv.port = info["port"]
    srv.ctx = ssl.create_default_context(cafile=info["caFile"])
    return srv


def make_boxes(srv, count):
    account = srv.info["demo"]
    sdk = vc.login(srv, account, vc.dh_group())
    out = []
    for _ in range(count):
        member, _ = vc.make_box(srv, sdk, account["email"])
        out.append({"boxId": member.box_id, "uid": vc.box_uid(srv.info["providerUrl"], member.box_id),
                    "email": member.email, "accessCode": member.access_code, "boxKey": member.box_key})
    return out


def main():
    cmd, ready = sys.argv[1], sys.argv[2]
    srv = server_from(ready)
    if cmd == "boxes":
        print(json.dumps(make_boxes(srv, int(sys.argv[3]))))
    elif cmd == "change":
        b = json.loads(sys.argv[3])
        member = vc.Member(srv, b["boxId"], b["email"], b["accessCode"], b["boxKey"])
        reply = member.new_file("change.txt")
        print(json.dumps(reply))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
