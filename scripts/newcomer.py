#!/usr/bin/python3
"""Trying the program without an account: run.sh calls this when no account is
configured (or when it set one up like this before).

It starts the local provider stand-in as the provider (its state lives in
~/.vantix/vantoro-standin/, beside the data folder, and is reused the next
time), writes the demo account's settings as the account setup would, has the
box "Demo" made when the account has none, and starts the program, which then
keeps ~/vantoro/Demo in sync. With --two a second client (the stand-in's second
account, its own HOME in a temporary folder, without windows) is invited to
"Demo" and accepts, so that a file saved in one folder appears in the other.

The program and the crypto library are copied beside the stand-in's CA
(cacert.pem), the first place the program looks for its CA bundle: certificate
checks stay on. The set-up steps (new box, invitation, acceptance) are the
actions of the end-to-end test program (vantoro_e2e); the program that then
runs is the ordinary one.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


def wait(what, done, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = done()
        if value:
            return value
        time.sleep(0.2)
    raise SystemExit("newcomer: gave up waiting for " + what)


class Standin:
    def __init__(self, state):
        self.state = state
        self.ready_file = os.path.join(state, "ready.json")
        self.info = None

    def _port(self):
        path = os.path.join(self.state, "port")
        if os.path.exists(path):
            return int(open(path).read().strip())
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(path, "w") as f:
            f.write("%d\n" % port)
        return port

    def _alive(self):
        try:
            info = json.load(open(self.ready_file))
            os.kill(info["pid"], 0)
            self.info = info
            self.control("GET", "info")
            return True
        except Exception:
            return False

    def start(self):
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        if self._alive():
            return
        if os.path.exists(self.ready_file):
            os.unlink(self.ready_file)
        log = open(os.path.join(self.state, "standin.log"), "a")
        subprocess.Popen([PYTHON, os.path.join(ROOT, "tests/provider/standin.py"), "--port", str(self._port()),
                          "--state", self.state, "--ready-file", self.ready_file, "--quiet"],
                         stdout=log, stderr=log, start_new_session=True)
        wait("the stand-in", lambda: os.path.exists(self.ready_file), 60)
        self.info = json.load(open(self.ready_file))

    def _open(self, req):
        ctx = ssl.create_default_context(cafile=self.info["caFile"])
        with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
            return json.loads(r.read().decode("utf-8"))

    def control(self, method, route, body=None):
        data = json.dumps(body or {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.info["controlUrl"] + route, data=data, method=method,
                                     headers={"X-Control-Token": self.info["controlToken"],
                                              "Content-Type": "application/json"})
        return self._open(req)

    def configuration(self):
        boundary = "vantoronewcomer"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n{\"op\":\"getConfiguration\"}\r\n"
                "--%s--\r\n" % (boundary, boundary)).encode()
        req = urllib.request.Request(self.info["providerUrl"] + "vantix2.php", data=body, method="POST",
                                     headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        return self._open(req)


class Client:
    """One client: its HOME, its copy of the programs and its action folder."""

    def __init__(self, standin, home, account, bin_dir):
        self.standin = standin
        self.home = home
        self.account = account
        self.bin = bin_dir
        self.actions = os.path.join(home, ".vantix", "vantoro-actions")
        self.next = 1
        self.proc = None

    def env(self, actions=False, display=True):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.pop("VANTORO_E2E_ACTIONS", None)
        if actions:
            env["VANTORO_E2E_ACTIONS"] = self.actions
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        return env

    def settings_file(self):
        return os.path.join(self.home, ".vantix", "vantoro", "vantoro.ini")

    def write_settings(self):
        conf = self.standin.configuration()
        values = {"providerUrl": self.standin.info["providerUrl"], "vantixUser": self.account["userName"],
                  "vantixPass": self.account["password"], "email": self.account["email"],
                  "name": self.account["realName"], "boxRoot": os.path.join(self.home, "vantoro") + "/"}
        for key in ("providerName", "providerData", "providerHomepage", "publishLimit", "confChkSum"):
            values[key] = conf.get(key, "")
        fd, path = tempfile.mkstemp(prefix="vantoro-settings-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(values, f)
        try:
            subprocess.run([os.path.join(self.bin, "vantoro_e2e"), "--write-settings", path], env=self.env(),
                           check=True)
        finally:
            os.unlink(path)

    def start_setup(self, log):
        os.makedirs(self.actions, mode=0o700, exist_ok=True)
        for name in os.listdir(self.actions):
            os.unlink(os.path.join(self.actions, name))
        self.next = 1
        self.proc = subprocess.Popen([os.path.join(self.bin, "vantoro_e2e"), "-l", log],
                                     env=self.env(actions=True, display=False),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def action(self, act, seconds=120):
        n = str(self.next)
        self.next += 1
        tmp = os.path.join(self.actions, "." + n + ".tmp")
        with open(tmp, "w") as f:
            json.dump(act, f)
        os.rename(tmp, os.path.join(self.actions, n + ".json"))
        done = os.path.join(self.actions, n + ".done")
        wait("the action " + act["action"], lambda: os.path.exists(done), seconds)
        return json.load(open(done))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def member_of(standin, email, box_uid=None):
    for box in standin.control("GET", "boxes")["boxes"]:
        if box["deleted"] or (box_uid and box["uid"] != box_uid):
            continue
        if any(m["email"] == email for m in box["members"]):
            return box
    return None


def invitation_for(standin, email):
    import base64
    found = ""
    for mail in standin.control("GET", "mails")["mails"]:
        if email not in mail["recipients"]:
            continue
        mime = mail["mime"]
        at = mime.find("Content-Type: application/vnd.vantoro")
        if at < 0:
            continue
        body = mime.find("\r\n\r\n", at) + 4
        end = mime.find("\r\n--", body)
        found = base64.b64decode("".join(mime[body:end].split())).decode("utf-8")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (bin/vantoro, bin/vantoro_e2e)")
    parser.add_argument("--two", action="store_true")
    parser.add_argument("args", nargs="*", help="arguments for the program")
    opts = parser.parse_args()

    home = os.path.expanduser("~")
    state = os.path.join(home, ".vantix", "vantoro-standin")
    standin = Standin(state)
    standin.start()
    accounts = standin.info["accounts"]

    # The programs beside the stand-in's CA.
    bin_dir = os.path.join(state, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("vantoro", "vantoro_e2e", "libkelvox.so"):
        shutil.copy2(os.path.join(opts.build, "bin", name), os.path.join(bin_dir, name))
    shutil.copy2(standin.info["caFile"], os.path.join(bin_dir, "cacert.pem"))

    a = Client(standin, home, accounts[0], bin_dir)
    if not os.path.exists(a.settings_file()):
        a.write_settings()
        print("newcomer: the demo account %s is set up against the local provider stand-in"
              % accounts[0]["email"])
    setup_log = os.path.join(state, "setup.log")
    a.start_setup(setup_log)
    box = member_of(standin, accounts[0]["email"])
    if box is None:
        r = a.action({"action": "newBox", "name": "Demo", "description": "Made by run.sh"})
        if r["rc"] != 0:
            raise SystemExit("newcomer: the box Demo could not be made (%r); see %s" % (r, setup_log))
        box = wait("the box at the stand-in", lambda: member_of(standin, accounts[0]["email"]), 30)

    b = None
    if opts.two:
        b_home = tempfile.mkdtemp(prefix="vantoro-two-")
        b = Client(standin, b_home, accounts[1], bin_dir)
        b.write_settings()
        if member_of(standin, accounts[1]["email"], box["uid"]) is None:
            r = a.action({"action": "invite", "box": "Demo", "email": accounts[1]["email"],
                          "name": accounts[1]["realName"], "role": 4, "subject": "Demo",
                          "body": "Hello [NAME], this is the demo box."})
            if r["rc"] != 0:
                raise SystemExit("newcomer: the invitation failed (%r); see %s" % (r, setup_log))
        container = wait("the invitation mail", lambda: invitation_for(standin, accounts[1]["email"]), 30)
        invitation = os.path.join(b_home, "Demo.vnxo")
        with open(invitation, "w") as f:
            f.write(container)
        b.start_setup(os.path.join(b_home, "setup.log"))
        r = b.action({"action": "accept", "file": invitation, "name": "Demo", "localCopies": 1})
        b.stop()
        if r["rc"] != 0:
            raise SystemExit("newcomer: the second client could not accept (%r)" % r)
    a.stop()

    if b is not None:
        log = os.path.join(b.home, "client.log")
        b.proc = subprocess.Popen([os.path.join(bin_dir, "vantoro"), "-l", log], env=b.env(display=False),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("newcomer: second client (%s) runs without windows; HOME %s, its box folder %s/vantoro/Demo, log %s"
              % (accounts[1]["email"], b.home, b.home, log))
    print("newcomer: starting the program; your box folder is %s/vantoro/Demo" % home)
    print("newcomer: stop it with Ctrl-C here (the stand-in keeps running: "
          "kill $(python3 -c 'import json;print(json.load(open(\"%s\"))[\"pid\"])'))" % standin.ready_file)
    code = 0
    try:
        code = subprocess.call([os.path.join(bin_dir, "vantoro")] + opts.args, env=a.env())
    except KeyboardInterrupt:
        pass
    finally:
        if b is not None:
            b.stop()
    sys.exit(code)


if __name__ == "__main__":
    main()
