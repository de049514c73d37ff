#!/usr/bin/python3
"""Trying the program without an account: run.sh calls this when no account is
configured (or when it set one up like this before).

It starts the local provider stand-in as the provider (its state lives in
~/.vantix/vantoro-standin/, beside the data folder, and is reused the next
time). On a display the program's account setup wizard opens and the terminal
names the demo login to type into it (the test program's copy routes the
lookup service's and the maker's site's host names to the stand-in); without
a display the demo account's settings are written as the wizard would. It has
the box "Demo" made when the account has none, and starts the program, which then
keeps ~/vantoro/Demo in sync. With --two a second client (the stand-in's second
account, its HOME in ~/.vantix/vantoro-standin/two/, without windows) is
invited to "Demo" and accepts, so that a file saved in one folder appears in
the other; that HOME is removed again when the run ends.

While the program runs, the terminal gets one line for each file sent or
received and each notice a window would show, read from the program's log at
INFO. Ctrl-C, SIGTERM or SIGHUP (the terminal closed) goes on to the programs
as a stop, and they end through their ordinary shutdown; then the stand-in
this run started ends too. Every program and the stand-in get SIGTERM when
this process ends however it ends (a parent-death signal), kill -9 included,
so nothing of a run outlives it. Programs that an earlier run left behind are ended through their
ordinary shutdown before anything starts; a program of another origin that
holds the data folder is named with its pid, and the run ends without
touching it.

The program and the crypto library are copied beside the stand-in's CA
(cacert.pem), the first place the program looks for its CA bundle: certificate
checks stay on. The set-up steps (new box, invitation, acceptance) are the
actions of the end-to-end test program (vantoro_e2e); the program that then
runs is the ordinary one.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
# How long a program may take for its ordinary shutdown before it is killed:
# its own waits add up to about 16 s (1 s per worker, 10 s for folder threads).
SHUTDOWN_SECONDS = 60


def say(text):
    try:
        print("newcomer: " + text, flush=True)
    except OSError:
        # The terminal is gone (SIGHUP): the run still ends what it started,
        # and says no more.
        sys.stdout = open(os.devnull, "w")


def own_child(argv):
    """The argument vector that starts argv as a child that gets SIGTERM, and
    so its ordinary shutdown, when this process ends, kill -9 included."""
    return ["setpriv", "--pdeathsig", "TERM", "--"] + argv


def running_from(folder):
    """{pid: program} of this user's processes whose program file lies in the
    folder (also one replaced since it started: "... (deleted)")."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if os.path.dirname(exe.removesuffix(" (deleted)")) == folder:
            found[int(entry)] = exe
    return found


def lock_holder(path):
    """The pid of the process that holds the flock of the file, or None."""
    try:
        st = os.stat(path)
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    want = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->".
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == want:
            return int(fields[4])
    return None


def alive(pid):
    """Whether the process runs (a zombie, ended but not yet reaped, does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_pid(pid, seconds=SHUTDOWN_SECONDS):
    """SIGTERM to a process that is not our child, and a wait for its end;
    SIGKILL only after the deadline. Whether it ended within the deadline."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True
    end = time.time() + seconds
    while time.time() < end:
        if not alive(pid):
            return True
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return False


def wait(what, done, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = done()
        if value:
            return value
        time.sleep(0.2)
    raise SystemExit("newcomer: gave up waiting for " + what)


def end_process(proc, sig=signal.SIGTERM, seconds=SHUTDOWN_SECONDS):
    """Asks a child to end and waits for it; kills it only after the deadline."""
    if proc is None or proc.poll() is not None:
        return proc.returncode if proc is not None else None
    proc.send_signal(sig)
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def copy_replacing(source, target):
    """Copies under a temporary name and renames it into place: a program that
    runs from the old file keeps it, and the copy never meets "Text file busy"."""
    tmp = target + ".new"
    shutil.copy2(source, tmp)
    os.replace(tmp, target)


class Standin:
    def __init__(self, state):
        self.state = state
        self.ready_file = os.path.join(state, "ready.json")
        self.info = None
        self.proc = None
        self.pid = None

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
            # Left by a run that was killed (run.sh lets only one run at a
            # time): this run takes it over and ends it with its own end.
            self.pid = self.info["pid"]
            return
        if os.path.exists(self.ready_file):
            os.unlink(self.ready_file)
        log = open(os.path.join(self.state, "standin.log"), "a")
        # A session of its own, as the programs have: the terminal's signals
        # reach this process alone, which ends the programs first and the
        # stand-in after them (stop), so that their last requests still find it.
        self.proc = subprocess.Popen(own_child([PYTHON, os.path.join(ROOT, "tests/provider/standin.py"), "--port",
                                                str(self._port()), "--state", self.state, "--ready-file",
                                                self.ready_file, "--quiet"]),
                                     stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.pid = self.proc.pid
        wait("the stand-in", lambda: os.path.exists(self.ready_file) or self.proc.poll() is not None, 60)
        if self.proc.poll() is not None:
            raise SystemExit("newcomer: the stand-in did not start; see %s" % os.path.join(self.state, "standin.log"))
        self.info = json.load(open(self.ready_file))

    def stop(self):
        if self.proc is not None:
            end_process(self.proc, seconds=15)
        elif self.pid is not None:
            end_pid(self.pid, 15)
        self.proc = None
        self.pid = None

    def _open(self, req):
        ctx = ssl.create_default_context(cafile=self.info["caFile"])
        with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
            return json.loads(r.read().decode("utf-8"))

    def connect_rules(self):
        """libcurl connect-to rules that send the lookup hosts and the maker's
        site to this stand-in (only the test program's copy reads them)."""
        hosts = list(self.info["lookupHosts"]) + ["www.vantoro.test"]
        return ",".join("%s:443:127.0.0.1:%d" % (h, self.info["port"]) for h in hosts)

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

    def env(self, actions=False, display=True, connect=False):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.pop("VANTORO_E2E_ACTIONS", None)
        env.pop("VANTORO_E2E_CONNECT_TO", None)
        if actions:
            env["VANTORO_E2E_ACTIONS"] = self.actions
        if connect:
            env["VANTORO_E2E_CONNECT_TO"] = self.standin.connect_rules()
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

    def start_setup(self, log, display=False):
        """The test program with its action folder; on a display (the account
        setup wizard) with the compiled-in hosts routed to the stand-in."""
        os.makedirs(self.actions, mode=0o700, exist_ok=True)
        for name in os.listdir(self.actions):
            os.unlink(os.path.join(self.actions, name))
        self.next = 1
        self.proc = subprocess.Popen(own_child([os.path.join(self.bin, "vantoro_e2e"), "-l", log]),
                                     env=self.env(actions=True, display=display, connect=display),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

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

    def stop(self, sig=signal.SIGTERM):
        code = end_process(self.proc, sig)
        self.proc = None
        return code


def member_of(standin, email, box_uid=None):
    for box in standin.control("GET", "boxes")["boxes"]:
        if box["deleted"] or (box_uid and box["uid"] != box_uid):
            continue
        if any(m["email"] == email for m in box["members"]):
            return box
    return None


def invitation_for(standin, email):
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


# A log line: date, time and milliseconds, [pid], optional :[thread], level,
# then the message, led by "procedure(file:line): ".
LOG_LINE = re.compile(r"^\S+ \S+ \[\d+\](?::\[[^\]]*\])?: ([A-Z]+): (?:[^\s()]+\([^\s()]+:\d+\): )?(.*)$")


def terminal_line(log_line):
    """The terminal's line for one log line of the program, or None: each file
    sent or received and each notice, in the program's own words."""
    m = LOG_LINE.match(log_line)
    if not m or m.group(1) != "INFO":
        return None
    text = m.group(2)
    for lead, shown in (("Sent ", "sent "), ("Received ", "received "), ("Notice: ", "")):
        if text.startswith(lead):
            return shown + text[len(lead):]
    return None


class LogFollower(threading.Thread):
    """Prints the terminal lines of what a program appends to its log."""

    def __init__(self, path, who):
        super().__init__(daemon=True)
        self.path = path
        self.who = who
        self.done = threading.Event()
        try:
            self.offset = os.path.getsize(path)  # what earlier runs wrote is old news
        except OSError:
            self.offset = 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next look
        self.offset += end
        for raw in data[:end].splitlines():
            shown = terminal_line(raw.decode("utf-8", "replace"))
            if shown is not None:
                say(self.who + shown)

    def run(self):
        while not self.done.wait(0.3):
            self.poll()
        self.poll()

    def stop(self):
        self.done.set()
        self.join(5)


def log_option(args):
    """The program's log file as its -l option names it (the option is known by
    its second character; its value follows directly or as the next argument)."""
    found = None
    for i, a in enumerate(args):
        if a == "-l":
            found = args[i + 1] if i + 1 < len(args) and not args[i + 1].startswith("-") else None
        elif a.startswith("-l"):
            found = a[2:]
    return found


class Run:
    """One newcomer run: what it started, so that its end stops all of it."""

    def __init__(self, opts):
        self.opts = opts
        self.home = os.path.expanduser("~")
        self.state = os.path.join(self.home, ".vantix", "vantoro-standin")
        self.standin = Standin(self.state)
        self.a = None
        self.b = None
        self.program = None
        self.followers = []
        self.stop_signal = None

    # Ctrl-C, SIGTERM or SIGHUP: while the programs run, they get it (SIGHUP
    # as SIGTERM, which the program takes for a stop) and end through their
    # ordinary shutdown, which main() waits for; before that, the set-up is
    # cut short. The programs run in sessions of their own: a closed terminal
    # reaches them only through here.
    def on_signal(self, sig, _frame):
        if sig == signal.SIGHUP:
            sig = signal.SIGTERM
        first = self.stop_signal is None
        self.stop_signal = sig
        running = [p for p in (self.program, self.b.proc if self.b else None) if p and p.poll() is None]
        for p in running:
            p.send_signal(sig)
        if first and self.program is None:
            raise KeyboardInterrupt

    def end_leftovers(self):
        """Programs that an earlier run left running (this run's copies would
        find the data folder taken) end through their ordinary shutdown first;
        a program of another origin that holds the data folder is named, and
        this run ends without touching it or the stand-in."""
        for pid, exe in sorted(running_from(self.bin_dir).items()):
            name = os.path.basename(exe.removesuffix(" (deleted)"))
            say("%s (pid %d) of an earlier run still runs; ending it through its ordinary shutdown first" % (name, pid))
            if not end_pid(pid):
                say("it did not end within %d s of the stop; killed it" % SHUTDOWN_SECONDS)
        data = os.path.join(self.home, ".vantix", "vantoro")
        holder = lock_holder(os.path.join(data, "vantoro.lock"))
        if holder is not None:
            try:
                exe = os.readlink("/proc/%d/exe" % holder)
            except OSError:
                exe = "a program"
            raise SystemExit("newcomer: %s (pid %d) holds the data folder %s/; end it first (kill %d ends it through "
                             "its ordinary shutdown), then start run.sh again" % (exe, holder, data, holder))

    def setup(self):
        self.bin_dir = os.path.join(self.state, "bin")
        self.end_leftovers()
        self.standin.start()
        accounts = self.standin.info["accounts"]

        # The programs beside the stand-in's CA.
        os.makedirs(self.bin_dir, exist_ok=True)
        for name in ("vantoro", "vantoro_e2e", "libkelvox.so"):
            copy_replacing(os.path.join(self.opts.build, "bin", name), os.path.join(self.bin_dir, name))
        copy_replacing(self.standin.info["caFile"], os.path.join(self.bin_dir, "cacert.pem"))

        a = self.a = Client(self.standin, self.home, accounts[0], self.bin_dir)
        setup_log = os.path.join(self.state, "setup.log")
        if not os.path.exists(a.settings_file()) and os.environ.get("DISPLAY"):
            a.start_setup(setup_log, display=True)
            say("the account setup opens: log in with the e-mail address %s and the password %s"
                % (accounts[0]["email"], accounts[0]["password"]))
            wait("the account setup", lambda: os.path.exists(a.settings_file()) or a.proc.poll() is not None,
                 24 * 3600)
            if not os.path.exists(a.settings_file()):
                raise SystemExit("newcomer: the account setup ended without an account; see %s" % setup_log)
            say("the demo account %s is set up against the local provider stand-in" % accounts[0]["email"])
        else:
            if not os.path.exists(a.settings_file()):
                a.write_settings()
                say("the demo account %s is set up against the local provider stand-in" % accounts[0]["email"])
            a.start_setup(setup_log)
        box = member_of(self.standin, accounts[0]["email"])
        if box is None:
            r = a.action({"action": "newBox", "name": "Demo", "description": "Made by run.sh"})
            if r["rc"] != 0:
                raise SystemExit("newcomer: the box Demo could not be made (%r); see %s" % (r, setup_log))
            box = wait("the box at the stand-in", lambda: member_of(self.standin, accounts[0]["email"]), 30)

        if self.opts.two:
            # One folder, beside the stand-in's state, emptied at every start
            # and removed at the end: runs never pile up copies of the box.
            b_home = os.path.join(self.state, "two")
            shutil.rmtree(b_home, ignore_errors=True)
            os.makedirs(b_home, mode=0o700)
            b = self.b = Client(self.standin, b_home, accounts[1], self.bin_dir)
            b.write_settings()
            if member_of(self.standin, accounts[1]["email"], box["uid"]) is None:
                r = a.action({"action": "invite", "box": "Demo", "email": accounts[1]["email"],
                              "name": accounts[1]["realName"], "role": 4, "subject": "Demo",
                              "body": "Hello [NAME], this is the demo box."})
                if r["rc"] != 0:
                    raise SystemExit("newcomer: the invitation failed (%r); see %s" % (r, setup_log))
            container = wait("the invitation mail", lambda: invitation_for(self.standin, accounts[1]["email"]), 30)
            invitation = os.path.join(b_home, "Demo.vnxo")
            with open(invitation, "w") as f:
                f.write(container)
            b.start_setup(os.path.join(self.state, "setup-two.log"))
            r = b.action({"action": "accept", "file": invitation, "name": "Demo", "localCopies": 1})
            b.stop()
            if r["rc"] != 0:
                raise SystemExit("newcomer: the second client could not accept (%r)" % r)
        else:
            # A --two run that was killed (kill -9) could not remove it.
            shutil.rmtree(os.path.join(self.state, "two"), ignore_errors=True)
        a.stop()

    def start_programs(self):
        # The programs start with SIGINT and SIGTERM blocked (the mask goes
        # through fork and exec) and unblock them once their handlers are in
        # place: a stop forwarded while one still loads waits for them instead
        # of ending it without its ordinary shutdown. Held here too until the
        # programs are recorded, so that on_signal finds them to forward to.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            self.start_held_programs()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def start_held_programs(self):
        args = list(self.opts.args)
        log = log_option(args)
        if log is None:
            log = os.path.join(self.state, "client.log")
            args = ["-l", log] + args
        if self.b is not None:
            b_log = os.path.join(self.state, "client-two.log")
            self.followers.append(LogFollower(b_log, "second client: "))
            self.b.proc = subprocess.Popen(own_child([os.path.join(self.bin_dir, "vantoro"), "-l", b_log]),
                                           env=self.b.env(display=False), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
            say("second client (%s) runs without windows; its box folder %s/vantoro/Demo, log %s"
                % (self.b.account["email"], self.b.home, b_log))
        self.followers.append(LogFollower(log, ""))
        say("starting the program; your box folder is %s/vantoro/Demo" % self.home)
        say("a line here tells of each file sent or received and each notice; a saved file is sent "
            "in about half a minute and reaches the other side about as long after")
        say("log: %s at INFO (bash scripts/run.sh -v logs everything, -l FILE logs elsewhere)" % log)
        say("stop everything with Ctrl-C here")
        for f in self.followers:
            f.start()
        self.program = subprocess.Popen(own_child([os.path.join(self.bin_dir, "vantoro")] + args), env=self.a.env(),
                                        start_new_session=True)

    def wait_program(self):
        """The program's exit code once it ended, by a stop or by itself."""
        stopped_at = None
        while True:
            try:
                code = self.program.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                if self.stop_signal is None:
                    continue
                # A stop came: the ordinary shutdown has its deadline.
                stopped_at = stopped_at or time.time()
                if time.time() - stopped_at > SHUTDOWN_SECONDS:
                    say("the program did not end within %d s of the stop; killing it" % SHUTDOWN_SECONDS)
                    self.program.kill()
                    code = self.program.wait()
                    break
        if self.stop_signal is None or code != 0:
            if code < 0:
                say("the program was ended by signal %d" % -code)
            else:
                say("the program ended with exit status %d" % code)
        return code

    def end(self):
        """Stops whatever this run started; the programs first, the stand-in last."""
        # A second Ctrl-C while this runs still reaches the programs, but no
        # longer cuts the clean-up short.
        if self.program is not None and self.program.poll() is None:
            end_process(self.program, self.stop_signal or signal.SIGTERM)
        if self.b is not None:
            self.b.stop(self.stop_signal or signal.SIGTERM)
        if self.a is not None:
            self.a.stop()
        for f in self.followers:
            f.stop()
        self.standin.stop()
        if self.b is not None:
            shutil.rmtree(self.b.home, ignore_errors=True)
        say("stopped: nothing this run started is left running")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (bin/vantoro, bin/vantoro_e2e)")
    parser.add_argument("--two", action="store_true")
    parser.add_argument("args", nargs="*", help="arguments for the program")
    opts = parser.parse_args()

    run = Run(opts)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, run.on_signal)
    code = 0
    try:
        run.setup()
        run.start_programs()
        code = run.wait_program()
    except KeyboardInterrupt:
        say("stopped before the program started")
        code = 130
    finally:
        run.end()
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
