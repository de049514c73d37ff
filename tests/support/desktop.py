"""A private desktop for a Python test or check, as the C++ window tests get
theirs (support/xdisplay.cpp): Xvfb on a display number it chooses itself
(-displayfd), openbox with our own configuration (support/openbox.xml) and a
tray host (trayer), each awaited with a deadline: the manager announced on the
root window, the tray's selection owned. stop() ends all three."""

import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OPENBOX_CONFIG = os.path.join(HERE, "openbox.xml")


def ready_seconds():
    """How long a part of the desktop may take to come up, as
    support/xdisplay.cpp has it: 20 s on a machine at rest, stretched by the
    load on the cores this process may use, at most six times."""
    try:
        per_core = os.getloadavg()[0] / max(1, len(os.sched_getaffinity(0)))
    except OSError:
        per_core = 1.0
    return 20 * min(max(per_core, 1.0), 6.0)


def _not_up(what, seconds):
    return "%s within %d s (load %.2f)" % (what, seconds, os.getloadavg()[0])

_x11 = None


def _xlib():
    global _x11
    if _x11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                           ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                           ctypes.POINTER(ctypes.c_void_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        # A window that went away while it was read is an answer, not a fault.
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        lib.XSetErrorHandler.argtypes = [handler.__class__]
        lib.XSetErrorHandler(handler)
        lib._quiet = handler  # kept alive with the library
        _x11 = lib
    return _x11


def _window_property(x, display, window, name, any_type=0):
    """The property's 32-bit items; [] when the window or property is missing."""
    kind, fmt, count, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), \
        ctypes.c_void_p()
    atom = x.XInternAtom(display, name.encode(), 0)
    ok = x.XGetWindowProperty(display, window, atom, 0, 1024, 0, any_type, ctypes.byref(kind), ctypes.byref(fmt),
                              ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) == 0
    items = []
    if ok and data.value and fmt.value == 32:
        items = list((ctypes.c_ulong * count.value).from_address(data.value))
    if data.value:
        x.XFree(data)
    return items


def _manager_announced(x, display):
    root = x.XDefaultRootWindow(display)
    check = _window_property(x, display, root, "_NET_SUPPORTING_WM_CHECK")
    if len(check) != 1:
        return False
    return _window_property(x, display, check[0], "_NET_SUPPORTING_WM_CHECK") == check and \
        bool(_window_property(x, display, root, "_NET_SUPPORTED"))


def _tray_owned(x, display):
    return x.XGetSelectionOwner(display, x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)) != 0


def _end(proc, seconds=2):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class PrivateDesktop:
    """name is the display (":N"), "" when a part did not come up (why: in
    failure)."""

    def __init__(self):
        self.name, self.failure = "", ""
        self.server = self.manager = self.tray = None
        self.home = tempfile.mkdtemp(prefix="vt-desktop-")
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                        "-nolisten", "tcp", "-noreset", "+extension", "XTEST", "-extension", "GLX"],
                                       pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write_end)
        got = b""
        server_seconds = ready_seconds()
        end = time.time() + server_seconds
        os.set_blocking(read_end, False)
        while time.time() < end and not got.endswith(b"\n") and self.server.poll() is None:
            try:
                got += os.read(read_end, 16)
            except BlockingIOError:
                time.sleep(0.02)
        os.close(read_end)
        if not got.strip():
            self.failure = _not_up("Xvfb told no display number", server_seconds)
            return
        display = ":" + got.decode().strip()
        x = _xlib()
        conn = x.XOpenDisplay(display.encode())
        if not conn:
            self.failure = "no connection to " + display
            return
        try:
            # The desktop's own programs: this display, a home of their own,
            # no session manager.
            env = {k: v for k, v in os.environ.items()
                   if k not in ("DISPLAY", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                "SESSION_MANAGER", "DESKTOP_STARTUP_ID", "WAYLAND_DISPLAY")}
            env.update(DISPLAY=display, HOME=self.home, NO_AT_BRIDGE="1")
            quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            self.manager = subprocess.Popen(["openbox", "--sm-disable", "--config-file", OPENBOX_CONFIG], **quiet)
            self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                          "--width", "100", "--height", "32"], **quiet)
            seconds = ready_seconds()
            end = time.time() + seconds
            while time.time() < end and not (_manager_announced(x, conn) and _tray_owned(x, conn)):
                time.sleep(0.005)
            if not _manager_announced(x, conn):
                self.failure = _not_up("the window manager (openbox) did not come up on " + display, seconds)
            elif not _tray_owned(x, conn):
                self.failure = _not_up("the tray host (trayer) did not take the tray on " + display, seconds)
            else:
                self.name = display
        finally:
            x.XCloseDisplay(conn)

    def stop(self):
        for proc in (self.tray, self.manager, self.server):
            _end(proc)
        shutil.rmtree(self.home, ignore_errors=True)
