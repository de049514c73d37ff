#!/usr/bin/python3
"""Peer of bench_ws_bench: makes boxes at a running provider stand-in, and changes one
box again and again while a plain Python websocket client, subscribed to the same box,
times the stand-in's own delivery.

  ws_bench_peer.py boxes READY_FILE COUNT
      -> JSON list of {boxId, uid, email, accessCode, boxKey}
  ws_bench_peer.py changes READY_FILE BOX_JSON COUNT PACE_MS GO_FILE OUT_FILE
      -> waits for GO_FILE, then per change one line in OUT_FILE:
         <accepted: the stand-in's stamp of the request, epoch seconds> <delivered to the Python client, epoch seconds>
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "provider", "tests"))
import vtclient as vc  # noqa: E402



def changes(srv, box, count, pace_ms, go_file, out_file):
    member = vc.Member(srv, box["boxId"], box["email"], box["accessCode"], box["boxKey"])
    ws = vc.WebSocket(srv)
    assert ws.accepted
    ws.send_json({"op": "subscribe", "boxes": [{"uid": box["uid"], "email": box["email"],
                                                "accessCode": box["accessCode"], "boxId": box["boxId"]}]})
    ws.recv_text(10)
    deadline = time.time() + 120
    while not os.path.exists(go_file) and time.time() < deadline:
        time.sleep(0.01)
    mark = srv.log_mark()
    delivered = []
    for _ in range(count):
        reply = member.new_file("change.txt")
        assert reply.get("status") == "OK", reply
        while True:
            docs = vc.split_documents(ws.recv_text(10))
            if any(isinstance(d, list) and box["uid"] in d for d in docs):
                break
        delivered.append(time.time())
        time.sleep(pace_ms / 1000.0)
    ws.close()
    # The stand-in's own stamp of each change: when it took the request.
    accepted = [e["time"] for e in srv.log(mark, endpoint="box", op="newFile")]
    assert len(accepted) == count, (len(accepted), count)
    lines = ["%.6f %.6f" % (a, d) for a, d in zip(accepted, delivered)]
    with open(out_file + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_file + ".tmp", out_file)


def main():
    cmd, ready = sys.argv[1], sys.argv[2]
    srv = vc.server_from(ready)
    if cmd == "boxes":
        print(json.dumps(vc.make_boxes(srv, int(sys.argv[3]))))
    elif cmd == "changes":
        changes(srv, json.loads(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
