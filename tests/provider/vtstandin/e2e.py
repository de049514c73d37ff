"""What end-to-end runs need of the stand-in beyond the protocol: dropping every
websocket at once (a provider that loses its connections), and a capture of every
byte a client sent (to prove what never leaves a client in the clear).

The capture folder is appended to and never emptied, so it spans restarts:
  requests.jsonl   one line per box, SDK or lookup request: seq, start, endpoint,
                   op and the text form fields as received
  parts/           the file parts of those requests, byte for byte
                   (<start>-<seq>-<field>.bin)
  ws.jsonl         every websocket text message, both directions
  decrypted.jsonl  the decrypted data of encrypted SDK transactions and logins
"""

import json
import os


class Capture:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(os.path.join(self.folder, "parts"), exist_ok=True)
        # A tag per start keeps file names of runs apart in the one folder.
        runs = os.path.join(self.folder, "runs")
        n = 1
        if os.path.exists(runs):
            with open(runs) as f:
                n = len(f.read().split()) + 1
        with open(runs, "a") as f:
            f.write("%d\n" % n)
        self.start = n

    def _append(self, name, obj):
        with open(os.path.join(self.folder, name), "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")

    def request(self, entry, texts, files):
        self._append("requests.jsonl", {"start": self.start, "seq": entry.get("seq"),
                                        "endpoint": entry.get("endpoint"), "fields": texts})
        for name, (data, _filename) in files.items():
            path = os.path.join(self.folder, "parts", "%d-%s-%s.bin" % (self.start, entry.get("seq"), name))
            with open(path, "wb") as f:
                f.write(data)

    def websocket(self, direction, connection, text):
        self._append("ws.jsonl", {"start": self.start, "connection": connection, "direction": direction,
                                  "message": text})

    def decrypted(self, entry):
        if "decrypted" in entry:
            self._append("decrypted.jsonl", {"start": self.start, "seq": entry.get("seq"),
                                             "op": entry.get("op"), "data": entry["decrypted"]})


async def drop_websockets(srv):
    """Closes every websocket now, without a close frame: the client sees its
    connection end as after a network fault. Returns the number dropped."""
    clients = list(srv.ws_clients)
    for client in clients:
        srv.new_entry("ws", None, op="drop", connection=client.id)
        transport = None
        try:
            req = getattr(client.ws, "_req", None)
            transport = req.transport if req is not None else None
        except Exception:
            transport = None
        if transport is not None:
            transport.abort()
        else:
            try:
                await client.ws.close(code=1001)
            except Exception:
                pass
        srv.ws_clients.discard(client)
    return len(clients)
