#!/usr/bin/python3
"""Test helper of the notification thread's tests: makes boxes at a running provider
stand-in and changes them, through the stand-in's own test client.

  tws_helper.py boxes READY_FILE COUNT      -> JSON list of {boxId, uid, email, accessCode, boxKey}
  tws_helper.py change READY_FILE BOX_JSON  -> posts one new file into the box
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "provider", "tests"))
import vtclient as vc  # noqa: E402



def main():
    cmd, ready = sys.argv[1], sys.argv[2]
    srv = vc.server_from(ready)
    if cmd == "boxes":
        print(json.dumps(vc.make_boxes(srv, int(sys.argv[3]))))
    elif cmd == "change":
        b = json.loads(sys.argv[3])
        member = vc.Member(srv, b["boxId"], b["email"], b["accessCode"], b["boxKey"])
        reply = member.new_file("change.txt")
        print(json.dumps(reply))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
