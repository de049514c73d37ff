#!/usr/bin/python3
"""The newcomer's road from outside: scripts/run.sh in a fresh HOME without a
display, against this build's programs (VANTORO_RUN_BUILD). Its terminal tells
of a saved file, one Ctrl-C ends everything it started, a second run.sh is
refused, -h starts nothing, and a --two run leaves no copy of the box behind.
On a desktop of its own (Xvfb, a window manager, a tray) the account setup
wizard opens, the demo login the terminal names is typed into it with xdotool,
and "Demo" syncs.
NewcomerEnds: however a run ends (kill -9 of its Python process, a closed
terminal) nothing it started outlives it, the program through its ordinary
shutdown; a program an earlier run left is ended first, one of another origin
that holds the data folder is named and left alone.

Usage: newcomer_run.py --build BUILD_FOLDER [unittest options] [NewcomerRun|NewcomerEnds]
"""

import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import newcomer  # noqa: E402  (run.sh's look-up of the data folder's holder)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import PrivateDesktop  # noqa: E402  (the window tests' private desktop)
RUN_SH = os.path.join(ROOT, "scripts", "run.sh")
BUILD = None

# The set-up makes a box and has the second client accept an invitation; the
# programs under the sanitizers start slowly on a loaded machine.
SETUP_SECONDS = 300
# A new file waits for its folder's quiet period, then its record and its
# content are posted.
SENT_SECONDS = 60
RECEIVED_SECONDS = 120
STOP_SECONDS = 120


def wait_for(done, seconds, step=0.2):
    end = time.time() + seconds
    while time.time() < end:
        value = done()
        if value:
            return value
        time.sleep(step)
    return done()


alive = newcomer.alive


def pids_running_from(folder):
    """Processes whose program file lies below the folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(folder + "/"):
            found.append(int(entry))
    return found


class RunShTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vt-newcomer-")
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, VANTORO_RUN_BUILD=BUILD)
        self.env.setdefault("USER", pwd.getpwuid(os.getuid()).pw_name)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "VANTORO_E2E_ACTIONS"):
            self.env.pop(name, None)
        self.procs = []
        self.seen_pids = set()

    def tearDown(self):
        # Whatever a failed test left: the run's group, then every process seen.
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        for pid in self.seen_pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)

    def run_sh(self, *args, out=None):
        """run.sh in a process group of its own, as a terminal would start it."""
        out = out or os.path.join(self.home, "terminal-%d.txt" % len(self.procs))
        with open(out, "wb") as f:
            proc = subprocess.Popen(["bash", RUN_SH] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=f, stderr=subprocess.STDOUT, start_new_session=True, cwd=self.home)
        self.procs.append(proc)
        proc.terminal = out
        return proc

    @staticmethod
    def terminal(proc):
        with open(proc.terminal, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def state(self, *parts):
        return os.path.join(self.home, ".vantix", "vantoro-standin", *parts)

    def note_pids(self):
        self.seen_pids.update(pids_running_from(self.home))
        try:
            self.seen_pids.add(self.standin_pid())
        except (OSError, ValueError, KeyError):
            pass

    def standin_pid(self):
        with open(self.state("ready.json")) as f:
            return json.load(f)["pid"]

    def started(self, run):
        """Waits until the run started its program; the program's pid."""
        up = wait_for(lambda: "newcomer: starting the program" in self.terminal(run) or run.poll() is not None,
                      SETUP_SECONDS, 0.5)
        self.assertTrue(up and run.poll() is None, self.terminal(run))
        # A child the program spawns carries the program's file until its own
        # exec: wait for the one process that stays.
        programs = wait_for(lambda: [p for p in [pids_running_from(self.state("bin"))] if len(p) == 1], 30)
        self.assertTrue(programs, self.terminal(run))
        self.note_pids()
        return programs[0][0]


class NewcomerRun(RunShTest):
    def test_help_prints_the_usage_and_starts_nothing(self):
        for option in ("-h", "--help"):
            proc = self.run_sh("--two", option)
            self.assertEqual(proc.wait(timeout=30), 0)
            text = self.terminal(proc)
            self.assertTrue(text.startswith("Usage: bash scripts/run.sh"), text)
            self.assertIn("--two", text)
            self.assertIn("Ctrl-C", text)
        self.assertEqual(sorted(os.listdir(self.home)), ["terminal-0.txt", "terminal-1.txt"])

    def test_a_run_tells_of_a_saved_file_and_one_ctrl_c_ends_all_of_it(self):
        two_before = set(glob.glob("/tmp/vantoro-two-*"))
        run = self.run_sh("--two")
        started = wait_for(lambda: "newcomer: starting the program" in self.terminal(run) or run.poll() is not None,
                           SETUP_SECONDS, 0.5)
        self.assertTrue(started and run.poll() is None, self.terminal(run))
        self.assertIn("log: %s at INFO" % self.state("client.log"), self.terminal(run))
        # Both programs run from the copies beside the stand-in's CA.
        self.assertTrue(wait_for(lambda: len(pids_running_from(self.state("bin"))) >= 2, 30), self.terminal(run))
        self.note_pids()
        standin_pid = self.standin_pid()

        # A second run while this one runs: refused at once, nothing touched.
        second = self.run_sh()
        self.assertEqual(second.wait(timeout=30), 1)
        self.assertIn("already running", self.terminal(second))

        box = os.path.join(self.home, "vantoro", "Demo")
        with open(os.path.join(box, "hello newcomer.txt"), "w") as f:
            f.write("saved by the newcomer test\n")
        sent = "newcomer: sent Demo/hello newcomer.txt (27 bytes)"
        self.assertTrue(wait_for(lambda: sent in self.terminal(run), SENT_SECONDS, 0.5), self.terminal(run))
        received = "newcomer: second client: received Demo/hello newcomer.txt"
        self.assertTrue(wait_for(lambda: received in self.terminal(run), RECEIVED_SECONDS, 0.5), self.terminal(run))
        # The other member's notice is logged right after the placement: its
        # line may reach the terminal a moment after the one above.
        self.assertTrue(wait_for(lambda: "newcomer: second client: User " in self.terminal(run), 30, 0.5),
                        self.terminal(run))
        self.note_pids()

        # Ctrl-C in the terminal: SIGINT to the whole foreground group.
        os.killpg(run.pid, signal.SIGINT)
        run.wait(timeout=STOP_SECONDS)
        text = self.terminal(run)
        self.assertEqual(run.returncode, 0, text)
        self.assertNotIn("Traceback", text)
        self.assertNotIn("ended with exit status", text)
        self.assertTrue(text.endswith("newcomer: stopped: nothing this run started is left running\n"), text)
        self.assertIn(standin_pid, self.seen_pids)
        left = [pid for pid in self.seen_pids if alive(pid)]
        self.assertEqual(left, [], text)
        leftovers = [p for p in glob.glob(os.path.join(self.home, "**", "*.sqlite-*"), recursive=True)
                     if p.endswith(("-wal", "-shm"))]
        self.assertEqual(leftovers, [])
        self.assertFalse(os.path.exists(self.state("two")))
        self.assertEqual(set(glob.glob("/tmp/vantoro-two-*")) - two_before, set())
        # The second client's log stays, beside the first one's.
        self.assertTrue(os.path.exists(self.state("client-two.log")))

    def test_a_program_that_dies_is_reported_and_the_stand_in_ends(self):
        run = self.run_sh()
        os.kill(self.started(run), signal.SIGKILL)
        run.wait(timeout=STOP_SECONDS)
        text = self.terminal(run)
        self.assertEqual(run.returncode, 128 + signal.SIGKILL, text)
        self.assertIn("newcomer: the program was ended by signal 9\n", text)
        self.assertEqual([pid for pid in self.seen_pids if alive(pid)], [], text)

    def test_on_a_display_the_wizard_takes_the_demo_login(self):
        display = PrivateDesktop()
        self.addCleanup(display.stop)
        self.assertTrue(display.name, display.failure)
        self.env["DISPLAY"] = display.name
        self.env.update(NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")

        def xdotool(*args):
            return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True,
                                  timeout=30).stdout.strip()

        run = self.run_sh()
        opened = wait_for(lambda: "newcomer: the account setup opens" in self.terminal(run) or run.poll() is not None,
                          SETUP_SECONDS, 0.5)
        self.assertTrue(opened and run.poll() is None, self.terminal(run))
        line = [l for l in self.terminal(run).splitlines() if "the account setup opens" in l][0]
        email, password = line.split("e-mail address ")[1].split(" and the password ")
        window = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^vantix Configuration$"), 60)
        self.assertTrue(window, self.terminal(run))
        window = window.splitlines()[0]
        self.note_pids()
        for (x, y), text in (((155, 121), email), ((155, 173), password), ((155, 265), None)):
            xdotool("mousemove", "--window", window, str(x), str(y))
            xdotool("click", "1")
            if text is not None:
                xdotool("type", text)
        started = wait_for(lambda: "newcomer: starting the program" in self.terminal(run) or run.poll() is not None,
                           SETUP_SECONDS, 0.5)
        self.assertTrue(started and run.poll() is None, self.terminal(run))
        self.note_pids()
        box = os.path.join(self.home, "vantoro", "Demo")
        with open(os.path.join(box, "from the wizard.txt"), "w") as f:
            f.write("saved after the wizard\n")
        sent = "newcomer: sent Demo/from the wizard.txt (23 bytes)"
        self.assertTrue(wait_for(lambda: sent in self.terminal(run), SENT_SECONDS, 0.5), self.terminal(run))
        os.killpg(run.pid, signal.SIGINT)
        run.wait(timeout=STOP_SECONDS)
        self.assertEqual(run.returncode, 0, self.terminal(run))
        self.note_pids()
        self.assertEqual([pid for pid in self.seen_pids if alive(pid)], [], self.terminal(run))


class NewcomerEnds(RunShTest):
    def logged(self, text):
        """How often the program's log (of every run so far) holds the text."""
        try:
            with open(self.state("client.log"), "rb") as f:
                return f.read().count(text)
        except OSError:
            return 0

    def ended(self):
        """How many ordinary shutdowns the program's log tells of."""
        return self.logged(b"*** Ending ")

    def run_up(self):
        """run.sh, once its program started and took its stop signals (it logs
        its start line after that): a stop before would end it as any process
        without handlers ends."""
        starts = self.logged(b"*** Starting ")
        run = self.run_sh()
        self.started(run)
        self.assertTrue(wait_for(lambda: self.logged(b"*** Starting ") > starts, 60), self.terminal(run))
        return run

    def all_gone(self):
        return wait_for(lambda: not [pid for pid in self.seen_pids if alive(pid)], STOP_SECONDS, 0.5)

    def test_a_ctrl_c_right_after_the_stop_line_ends_through_the_ordinary_shutdown(self):
        # Left behind by a --two run that was killed: the next start removes it.
        os.makedirs(self.state("two", "vantoro", "Demo"), exist_ok=True)
        before = self.ended()
        run = self.run_sh()
        told = wait_for(lambda: "stop everything with Ctrl-C here" in self.terminal(run) or run.poll() is not None,
                        SETUP_SECONDS, 0.01)
        self.assertTrue(told and run.poll() is None, self.terminal(run))
        # At once, while the program may still be loading.
        os.killpg(run.pid, signal.SIGINT)
        self.note_pids()
        self.assertEqual(run.wait(timeout=STOP_SECONDS), 0, self.terminal(run))
        self.assertTrue(self.all_gone(), self.terminal(run))
        self.assertEqual(self.ended(), before + 1, self.terminal(run))
        self.assertNotIn("ended by signal", self.terminal(run))
        self.assertFalse(os.path.exists(self.state("two")))

    def test_nothing_a_run_started_outlives_it_however_it_ends(self):
        def python_of(run):
            # run.sh execs the newcomer script: its own process.
            with open("/proc/%d/cmdline" % run.pid, "rb") as f:
                self.assertIn(b"newcomer.py", f.read())
            return run.pid

        cases = (
            ("kill -9 of the Python process", lambda run: os.kill(python_of(run), signal.SIGKILL), -signal.SIGKILL),
            # Closing the terminal: SIGHUP to its foreground group.
            ("SIGHUP, the terminal closed", lambda run: os.killpg(run.pid, signal.SIGHUP), 0),
        )
        for how, end, code in cases:
            with self.subTest(how):
                before = self.ended()
                run = self.run_up()
                end(run)
                self.assertEqual(run.wait(timeout=STOP_SECONDS), code, self.terminal(run))
                self.assertTrue(self.all_gone(), "%s left running: %s" % (how, self.terminal(run)))
                # The program ended through its ordinary shutdown.
                self.assertEqual(self.ended(), before + 1, self.terminal(run))

        # A program of an earlier run still holds the data folder (as one
        # whose run was killed before runs took their children along; an
        # orphan, as such a one is): the next run ends it through its
        # ordinary shutdown first, then runs.
        lock = os.path.join(self.home, ".vantix", "vantoro", "vantoro.lock")
        subprocess.run(["setsid", "-f", os.path.join(self.state("bin"), "vantoro"), "-l", self.state("client.log")],
                       env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=30)
        leftover = wait_for(lambda: newcomer.lock_holder(lock), 60)
        self.assertTrue(leftover)
        self.seen_pids.add(leftover)
        before = self.ended()
        run = self.run_up()
        self.assertFalse(alive(leftover))
        self.assertIn("newcomer: vantoro (pid %d) of an earlier run still runs; ending it through its ordinary "
                      "shutdown first\n" % leftover, self.terminal(run))
        self.assertNotIn("killed it", self.terminal(run))
        self.assertEqual(self.ended(), before + 1)
        os.killpg(run.pid, signal.SIGINT)
        self.assertEqual(run.wait(timeout=STOP_SECONDS), 0, self.terminal(run))
        self.assertTrue(self.all_gone(), self.terminal(run))

        # A program of another origin holds it: named with its pid and left
        # alone; the run starts nothing.
        other = subprocess.Popen([os.path.join(BUILD, "bin", "vantoro"), "-l", os.path.join(self.home, "other.log")],
                                 env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(other)
        self.assertTrue(wait_for(lambda: newcomer.lock_holder(lock) == other.pid, 60))
        run = self.run_sh()
        self.assertEqual(run.wait(timeout=STOP_SECONDS), 1, self.terminal(run))
        self.assertIn("(pid %d) holds the data folder %s/; end it first" % (other.pid, os.path.dirname(lock)),
                      self.terminal(run))
        self.assertNotIn("starting", self.terminal(run))
        self.assertTrue(alive(other.pid))
        self.assertTrue(self.all_gone(), self.terminal(run))
        other.terminate()
        self.assertEqual(other.wait(timeout=STOP_SECONDS), 0)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--build":
        BUILD = os.path.abspath(args[1])
        args = args[2:]
    if not BUILD:
        sys.exit(__doc__)
    unittest.main(argv=[sys.argv[0]] + args)
