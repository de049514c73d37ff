#!/usr/bin/python3
"""Checks the Debian package that scripts/package.sh made, from outside, the
way a desktop and a user meet it: its control data and version, its files and
their modes, the desktop files, metainfo, icons and file type, the licence
text, the program's hardening, lintian, an install into a private root and
its removal, and the installed program's own runs (-h, -m, the setup wizard's
window on a private desktop with the installed icon, and with --e2e the
stand-in account: autostart off and on, the invitation handed over by the
desktop file's Exec line).

Every wait has a deadline; every program started here is ended here."""

import argparse
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import newcomer  # noqa: E402  (run.sh's stand-in client and process ending)
sys.path.insert(0, os.path.join(newcomer.ROOT, "tests", "support"))
from desktop import PrivateDesktop  # noqa: E402  (the window tests' private desktop)

ROOT = newcomer.ROOT
PYTHON = newcomer.PYTHON
APP_ID = "org.vantoro.vantoro"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
# The main window with a box and its files, saved by the whole-flow window
# test; the package carries it once the repository holds it.
SCREENSHOT = "packaging/screenshots/main-window.png"
INSTALLED_SCREENSHOT = "usr/share/vantoro/screenshots/main-window.png"
# How long a program may take for its ordinary shutdown.
SHUTDOWN_SECONDS = newcomer.SHUTDOWN_SECONDS

failures = []


def say(text):
    print("package: " + text, flush=True)


def check(ok, what):
    if ok:
        say("ok   " + what)
    else:
        say("FAIL " + what)
        failures.append(what)
    return ok


def run(args, env=None, timeout=300, cwd=None):
    """Runs a program from an argument vector; (exit code, stdout, stderr)."""
    p = subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def wait_for(done, seconds, step=0.1):
    end = time.time() + seconds
    while time.time() < end:
        value = done()
        if value:
            return value
        time.sleep(step)
    return done()


def end_process(proc, seconds=SHUTDOWN_SECONDS):
    """SIGTERM and a wait; SIGKILL only after the deadline. The exit code."""
    return newcomer.end_process(proc, seconds=seconds)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def product_version():
    """project()'s "a.b.c.d" as the program writes it ("a.b.c-d"), and the release "a.b.c"."""
    m = re.search(r"\nproject\(vantoro VERSION (\d+)\.(\d+)\.(\d+)\.(\d+)[ )]", read(os.path.join(ROOT, "CMakeLists.txt")))
    if not m:
        raise SystemExit("package: project() names no four-part version")
    release = "%s.%s.%s" % m.group(1, 2, 3)
    return release + "-" + m.group(4), release


# ---- the package as a file ------------------------------------------------------------


def expected_layout():
    """Every path the package holds, with its mode: the files, then their folders."""
    files = {
        "usr/bin/vantoro": "-rwxr-xr-x",
        "usr/lib/vantoro/libkelvox.so": "-rw-r--r--",
        "usr/share/applications/%s.desktop" % APP_ID: "-rw-r--r--",
        "etc/xdg/autostart/%s.desktop" % APP_ID: "-rw-r--r--",
        "usr/share/metainfo/%s.metainfo.xml" % APP_ID: "-rw-r--r--",
        "usr/share/mime/packages/%s.xml" % APP_ID: "-rw-r--r--",
        "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID: "-rw-r--r--",
        "usr/share/man/man1/vantoro.1.gz": "-rw-r--r--",
        "usr/share/doc/vantoro/copyright": "-rw-r--r--",
        "usr/share/doc/vantoro/changelog.Debian.gz": "-rw-r--r--",
        "usr/share/lintian/overrides/vantoro": "-rw-r--r--",
    }
    for n in ICON_SIZES:
        files["usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID)] = "-rw-r--r--"
    share = os.path.join(ROOT, "share", "vantoro")
    for folder, _dirs, names in os.walk(share):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), share)
            files["usr/share/vantoro/" + rel] = "-rw-r--r--"
    for name in os.listdir(os.path.join(ROOT, "resources", "templates")):
        if re.fullmatch(r"vantoro_invitation_[A-Z]+\.html", name):
            files["usr/share/vantoro/" + name] = "-rw-r--r--"
    if os.path.exists(os.path.join(ROOT, SCREENSHOT)):
        files[INSTALLED_SCREENSHOT] = "-rw-r--r--"
    layout = {"./" + p: m for p, m in files.items()}
    for p in files:
        parts = p.split("/")
        for i in range(1, len(parts)):
            layout["./" + "/".join(parts[:i]) + "/"] = "drwxr-xr-x"
    return layout


def check_control(deb, version):
    rc, out, _ = run(["dpkg-deb", "-f", deb])
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", out, re.M))
    check(rc == 0 and fields.get("Package") == "vantoro", "package name vantoro")
    check(fields.get("Version") == version, "package version %s (dpkg-deb -f: %s)" % (version, fields.get("Version")))
    check(fields.get("Section") == "net" and fields.get("Priority") == "optional", "section net, priority optional")
    check(fields.get("Architecture") == "amd64", "architecture amd64")
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    for name in ("libc6", "libgtk-3-0", "libcurl4", "libpacparser1", "zlib1g", "xdg-utils", "x11-utils", "procps",
                 "bind9-dnsutils", "libfile-mimeinfo-perl", "hicolor-icon-theme", "libssl3", "libgcrypt20"):
        check(name in depends, "depends on " + name)
    twice = sorted({d for d in depends if depends.count(d) > 1})
    check(not twice, "each dependency named once (twice: %s)" % twice)
    recommends = fields.get("Recommends", "").strip()
    check(recommends == "libwebkit2gtk-4.1-0, imagemagick",
          "recommends the help window's web view and imagemagick (%s)" % recommends)
    check(len(re.findall(r"^ ", out, re.M)) >= 3, "extended description")
    _, listing, _ = run(["dpkg-deb", "-I", deb])
    scripts = [s for s in ("preinst", "postinst", "prerm", "postrm", "config") if re.search(r"\b%s\b" % s, listing)]
    check(not scripts, "no maintainer scripts (%s)" % (", ".join(scripts) or "none"))


def check_layout(deb):
    rc, out, _ = run(["dpkg-deb", "-c", deb])
    seen = {}
    bad_owner = []
    for line in out.splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6:
            continue
        mode, owner, path = fields[0], fields[1], fields[5]
        seen[path] = mode
        if owner != "root/root":
            bad_owner.append(path)
    want = expected_layout()
    missing = sorted(set(want) - set(seen))
    extra = sorted(set(seen) - set(want))
    modes = sorted(p for p in want if p in seen and seen[p] != want[p])
    check(rc == 0 and not missing and not extra and not modes,
          "dpkg-deb -c: exactly the layout with its modes (missing %s, extra %s, wrong mode %s)" % (missing, extra, modes))
    check(not bad_owner, "every path owned by root/root (%s)" % bad_owner)


def elf_program_headers(path):
    return run(["readelf", "-W", "-l", "-d", "-S", "--dyn-syms", path])[1]


def check_binaries(ext):
    program = os.path.join(ext, "usr/bin/vantoro")
    library = os.path.join(ext, "usr/lib/vantoro/libkelvox.so")
    info = elf_program_headers(program)
    check("DYN (Position-Independent Executable" in info or re.search(r"FLAGS_1.*\bPIE\b", info), "program is PIE")
    check("GNU_RELRO" in info and re.search(r"\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b", info), "relro and bind now")
    check("__stack_chk_fail" in info, "stack protector")
    check(re.search(r"__\w+_chk\b", info) is not None, "fortified functions")
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*?)\]", info)
    check(runpath == ["/usr/lib/vantoro"], "program's run path is the private folder (%s)" % runpath)
    for path in (program, library):
        sections = run(["readelf", "-W", "-S", path])[1]
        check(".symtab" not in sections and ".debug_info" not in sections, "stripped: " + os.path.basename(path))
    lib = elf_program_headers(library)
    check(not re.search(r"\((?:RUNPATH|RPATH)\)", lib), "library has no run path")
    check("GNU_RELRO" in lib and "__stack_chk_fail" in lib, "library: relro and stack protector")


def check_desktop_files(ext):
    for path in ("usr/share/applications/%s.desktop" % APP_ID, "etc/xdg/autostart/%s.desktop" % APP_ID):
        rc, out, err = run(["desktop-file-validate", os.path.join(ext, path)])
        check(rc == 0 and not out.strip() and not err.strip(), "desktop-file-validate %s: silent (%s)" % (path, (out + err).strip()))
    entry = read(os.path.join(ext, "usr/share/applications/%s.desktop" % APP_ID))
    check(re.search(r"^Exec=vantoro %f$", entry, re.M) is not None, "Exec hands over one local file (%f)")
    check(re.search(r"^MimeType=application/vnd.vantoro;$", entry, re.M) is not None, "MimeType names the invitation type")
    check(re.search(r"^StartupWMClass=Vantoro$", entry, re.M) is not None, "StartupWMClass=Vantoro")
    auto = read(os.path.join(ext, "etc/xdg/autostart/%s.desktop" % APP_ID))
    check(re.search(r"^Exec=vantoro -m$", auto, re.M) is not None, "autostart runs vantoro -m")
    check(re.search(r"^TryExec=vantoro$", auto, re.M) is not None,
          "autostart's TryExec=vantoro (an entry left after a removal runs nothing)")


def appstream_complaints(text):
    """Every remark of a pedantic validation: errors, warnings, infos and pedantic hints."""
    return [l for l in text.splitlines() if re.match(r"^[EWIP]: ", l)]


def check_metainfo(ext, release):
    meta = os.path.join(ext, "usr/share/metainfo/%s.metainfo.xml" % APP_ID)
    for what, args in (("validate", [meta]), ("validate-tree", [ext])):
        rc, out, err = run(["appstreamcli", what, "--pedantic", "--no-net"] + args)
        complaints = appstream_complaints(out + err)
        check(rc == 0 and not complaints, "appstreamcli %s --pedantic: no remark (%s)" % (what, complaints))
    text = read(meta)
    check(re.findall(r'<release version="([^"]+)"', text) == [release], "metainfo release " + release)
    check(re.search(r'<release version="[^"]+" date="[^"]+">\s*<description>\s*<p>\s*\S', text) is not None,
          "metainfo: release notes for " + release)
    for tag in ("<id>%s</id>" % APP_ID, "<project_license>MIT</project_license>",
                '<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, '<content_rating type="oars-1.1"',
                "<developer_name>Vantoro developers</developer_name>"):
        check(tag in text, "metainfo " + tag)
    # A metainfo names its web pages and screenshots by web address only, and
    # the project has none yet (cmake/package.cmake).
    for what in ('<url type="homepage">', '<url type="bugtracker">', "<screenshots>"):
        if what not in text:
            say("note: the metainfo has no %s: the project has no web address for it yet" % what)
    # The screenshot the whole-flow window test makes (VANTORO_SCREENSHOTS),
    # kept in the repository, travels in the package byte for byte.
    with open(os.path.join(ROOT, SCREENSHOT), "rb") as f:
        want = f.read()
    got = os.path.join(ext, INSTALLED_SCREENSHOT)
    same = os.path.exists(got) and open(got, "rb").read() == want
    check(want.startswith(b"\x89PNG\r\n\x1a\n") and same, "the package carries the screenshot " + SCREENSHOT)


def check_licence(ext):
    licence = read(os.path.join(ROOT, "LICENSE"))
    copyright_file = read(os.path.join(ext, "usr/share/doc/vantoro/copyright"))
    line = re.search(r"^Copyright \(c\) .*$", licence, re.M).group(0)
    years_and_holder = line[len("Copyright (c) "):]
    check(re.search(r"^Copyright: %s$" % re.escape(years_and_holder), copyright_file, re.M) is not None,
          "copyright file: LICENSE's years and holder (%s)" % years_and_holder)
    # One range of years everywhere: the manual page and the README say LICENSE's line.
    with gzip.open(os.path.join(ext, "usr/share/man/man1/vantoro.1.gz"), "rt", encoding="utf-8") as f:
        page = f.read()
    check(line in page, "manual page: LICENSE's copyright line")
    check(line in read(os.path.join(ROOT, "README.md")), "README: LICENSE's copyright line")
    m = re.search(r"^License: Expat\n((?: .*\n?)+)", copyright_file[copyright_file.find("\n\nLicense: Expat"):].lstrip("\n"), re.M)
    body = "" if not m else "\n".join("" if l == " ." else l[1:] for l in m.group(1).rstrip("\n").split("\n"))
    terms = licence[licence.find("Permission is hereby"):].rstrip("\n")
    check(body == terms, "copyright file's Expat text equals LICENSE's")
    check(re.search(r"^License: Expat$", copyright_file, re.M) is not None and
          copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
          "machine-readable copyright file")


def check_manpage(ext, version, usage):
    page = os.path.join(ext, "usr/share/man/man1/vantoro.1.gz")
    with open(page, "rb") as f:
        head = f.read(10)
    check(head[:2] == b"\x1f\x8b" and struct.unpack("<I", head[4:8])[0] == 0 and head[3] & 0x08 == 0,
          "manual page compressed without name or time stamp")
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    rc, text, err = run(["man", "-l", "-P", "cat", page], env=env)
    text = re.sub(r".\x08", "", text)
    footer = [l for l in text.splitlines() if l.strip()][-1] if text.strip() else ""
    check(rc == 0 and "vantoro " + version in footer, "manual page footer names %s (%s)" % (version, footer.strip()))
    options = re.findall(r"^    -(\w) ", usage, re.M)
    check(len(options) > 0, "usage lists options")
    for o in options:
        check(re.search(r"^\s+-%s\b" % o, text, re.M) is not None, "manual page explains -" + o)


def png_facts(path):
    """(width, height, has alpha) from the PNG header."""
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, _depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, colour in (4, 6)


def check_icons(ext, scratch):
    for n in ICON_SIZES:
        path = os.path.join(ext, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID))
        facts = png_facts(path) if os.path.exists(path) else None
        check(facts == (n, n, True), "icon %dx%d: PNG of that size with alpha (%s)" % (n, n, facts))
        # Not blank: some pixels opaque, some see-through, and more than one colour.
        rc, out, _ = run(["convert", path, "-format", "%[fx:maxima.a] %[fx:minima.a] %[fx:standard_deviation.b]", "info:"])
        vals = [float(v) for v in out.split()] if rc == 0 else []
        check(len(vals) == 3 and vals[0] > 0.9 and vals[1] < 0.1 and vals[2] > 0.01, "icon %dx%d is drawn (%s)" % (n, n, out))
    tree = os.path.join(scratch, "hicolor")
    shutil.copytree(os.path.join(ext, "usr/share/icons/hicolor"), tree)
    rc, out, err = run(["gtk-update-icon-cache", "--force", "--ignore-theme-index", tree])
    check(rc == 0 and os.path.exists(os.path.join(tree, "icon-theme.cache")), "gtk-update-icon-cache over the hicolor tree (%s)" % (out + err).strip())


def check_file_type(ext, scratch):
    """The invitation type in a private XDG data folder, as the desktop's caches see it."""
    data = os.path.join(scratch, "xdg-data")
    config = os.path.join(scratch, "xdg-config")
    os.makedirs(os.path.join(data, "mime", "packages"))
    os.makedirs(config)
    shutil.copy(os.path.join(ext, "usr/share/mime/packages/%s.xml" % APP_ID), os.path.join(data, "mime", "packages"))
    shutil.copytree(os.path.join(ext, "usr/share/applications"), os.path.join(data, "applications"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY",
                                                                                          "DESKTOP_SESSION", "KDE_FULL_SESSION")}
    env.update(XDG_DATA_HOME=data, XDG_DATA_DIRS=data, XDG_CONFIG_HOME=config, XDG_CONFIG_DIRS=config)
    rc1, _, e1 = run(["update-mime-database", os.path.join(data, "mime")], env=env)
    rc2, _, e2 = run(["update-desktop-database", os.path.join(data, "applications")], env=env)
    check(rc1 == 0 and rc2 == 0, "update-mime-database and update-desktop-database (%s)" % (e1 + e2).strip())
    invitation = os.path.join(scratch, "a.vnxo")
    with open(invitation, "w") as f:
        f.write("an invitation file of the test\n")
    rc, out, err = run(["xdg-mime", "query", "filetype", invitation], env=env)
    check(out.strip() == "application/vnd.vantoro", "xdg-mime query filetype a.vnxo: %s" % (out + err).strip())
    rc, out, err = run(["xdg-mime", "query", "default", "application/vnd.vantoro"], env=env)
    check(out.strip() == APP_ID + ".desktop", "xdg-mime query default: %s" % (out + err).strip())


def run_lintian(deb, ext):
    rc, out, err = run(["lintian", "-I", "--pedantic", "--show-overrides", "--tag-display-limit", "0", deb], timeout=900)
    lines = [l for l in (out + err).splitlines() if re.match(r"^[EWIPXO]: ", l)]
    for l in lines:
        say("lintian: " + l)
    others = [l for l in lines if not l.startswith("O: ")]
    check(not others, "lintian -I --pedantic: only overridden tags (%d overridden; others: %s)"
          % (len(lines) - len(others), others))
    # Each override says why, in the comment above it.
    overrides = read(os.path.join(ext, "usr/share/lintian/overrides/vantoro")).splitlines()
    bare = [l for i, l in enumerate(overrides) if l.startswith("vantoro: ") and
            not any(o.startswith("# ") for o in overrides[max(0, i - 1):i]) and
            not (i > 0 and overrides[i - 1].startswith("vantoro: "))]
    check(not bare, "every lintian override comes after its reason (without one: %s)" % bare)


# ---- the package installed into a private root ----------------------------------------


class Installed:
    def __init__(self, scratch, deb):
        self.root = os.path.join(scratch, "root")
        self.deb = deb
        admin = os.path.join(self.root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        open(os.path.join(admin, "available"), "w").close()
        self.program = os.path.join(self.root, "usr/bin/vantoro")

    def dpkg(self, *args):
        return run(["fakeroot", "dpkg", "--root=" + self.root, "--log=/dev/null", "--force-depends",
                    "--force-not-root"] + list(args))

    def files(self):
        left = []
        for top in ("usr", "etc"):
            for folder, _dirs, names in os.walk(os.path.join(self.root, top)):
                left += [os.path.relpath(os.path.join(folder, n), self.root) for n in names]
        return sorted(left)

    def env(self, home, display=False):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
        env.update(HOME=home, LD_LIBRARY_PATH=os.path.join(self.root, "usr/lib/vantoro"))
        env.pop("VANTORO_E2E_ACTIONS", None)
        return env


def check_installed_runs(inst, scratch, version):
    home = os.path.join(scratch, "home-plain")
    os.makedirs(home)
    rc, usage, err = run([inst.program, "-h"], env=inst.env(home), timeout=60)
    check(rc == 0 and usage.startswith("vantoro - Vantoro %s.x86_64: " % version), "installed -h prints the usage with %s" % version)
    check(os.listdir(home) == [], "-h creates nothing in HOME (%s)" % os.listdir(home))
    # The autostart of a user who never set the program up.
    start = time.time()
    rc, out, err = run([inst.program, "-m"], env=inst.env(home), timeout=60)
    check(rc == 0, "installed -m without settings ends 0 (%.1f s)" % (time.time() - start))
    check(os.listdir(home) == [], "-m without settings creates nothing in HOME (%s)" % os.listdir(home))
    return usage


def check_left_autostart(inst):
    """The autostart entry that stays after a removal runs nothing: its TryExec
    names a program that is no longer there."""
    path = os.path.join(inst.root, "etc/xdg/autostart/%s.desktop" % APP_ID)
    if not os.path.exists(path):
        return
    m = re.search(r"^TryExec=(\S+)$", read(path), re.M)
    found = m and shutil.which(m.group(1), path=os.pathsep.join(
        os.path.join(inst.root, d) for d in ("usr/local/bin", "usr/bin", "bin")))
    check(m is not None and not found, "the left autostart entry's TryExec fails (%s)" % (found or "nothing found"))


class Standin(newcomer.Standin):
    """The stand-in with a capture folder, in the check's scratch folder; its
    configuration and control calls are run.sh's."""

    def __init__(self, scratch):
        self.state = os.path.join(scratch, "standin")
        self.capture = os.path.join(scratch, "capture")
        os.makedirs(self.state)
        ready = os.path.join(self.state, "ready.json")
        self.log = open(os.path.join(scratch, "standin.log"), "w")
        self.proc = subprocess.Popen([PYTHON, os.path.join(ROOT, "tests/provider/standin.py"), "--port", "0", "--state",
                                      self.state, "--ready-file", ready, "--quiet", "--capture", self.capture],
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, 60) or self.proc.poll() is not None:
            self.stop()
            raise SystemExit("package: the stand-in did not start")
        self.info = json.load(open(ready))

    def requests(self, op):
        path = os.path.join(self.capture, "requests.jsonl")
        found = []
        if os.path.exists(path):
            for line in read(path).splitlines():
                try:
                    data = json.loads(json.loads(line)["fields"].get("data", ""))
                except (ValueError, KeyError, AttributeError):
                    continue
                if isinstance(data, dict) and data.get("op") == op:
                    found.append(data)
        return found

    def decrypted(self, op):
        path = os.path.join(self.capture, "decrypted.jsonl")
        if not os.path.exists(path):
            return []
        return [e["data"] for e in map(json.loads, read(path).splitlines()) if e.get("op") == op]

    def stop(self):
        end_process(self.proc, 15)
        self.log.close()


def write_settings(e2e, inst, home, standin, autostart):
    account = standin.info["demo"]
    values = {"providerUrl": standin.info["providerUrl"], "vantixUser": account["userName"],
              "vantixPass": account["password"], "email": account["email"], "name": account["realName"],
              "boxRoot": os.path.join(home, "vantoro") + "/", "savePath": home + "/", "locale": "en",
              "chkAutoStart": autostart}
    conf = standin.configuration()
    for key in ("providerName", "providerData", "providerHomepage", "publishLimit", "confChkSum"):
        values[key] = conf.get(key, "")
    path = os.path.join(home, "settings.json")
    with open(path, "w") as f:
        json.dump(values, f)
    env = inst.env(home)
    env.pop("LD_LIBRARY_PATH")
    rc, out, err = run([e2e, "--write-settings", path], env=env, timeout=120)
    os.unlink(path)
    return rc == 0


def make_box(e2e, inst, home, scratch):
    """Has the test program make the box "Demo" through its action folder."""
    actions = os.path.join(scratch, "actions")
    os.makedirs(actions)
    env = inst.env(home)
    env.pop("LD_LIBRARY_PATH")
    env.update(VANTORO_E2E_ACTIONS=actions, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen([e2e, "-l", os.path.join(scratch, "make-box.log")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with open(os.path.join(actions, ".1.tmp"), "w") as f:
            json.dump({"action": "newBox", "name": "Demo", "description": "made by the package check"}, f)
        os.rename(os.path.join(actions, ".1.tmp"), os.path.join(actions, "1.json"))
        done = os.path.join(actions, "1.done")
        if not wait_for(lambda: os.path.exists(done) or proc.poll() is not None, 180, 0.3) or not os.path.exists(done):
            return False
        return json.load(open(done)).get("rc") == 0
    finally:
        end_process(proc)


def check_wizard_window(inst, scratch):
    """An installed start without an account shows the setup wizard; its window
    carries the installed icon and the class the desktop entry names."""
    display = PrivateDesktop()
    proc = None
    try:
        if not check(display.name != "", "a private desktop for the wizard window" +
                     (": " + display.failure if display.failure else "")):
            return
        home = os.path.join(scratch, "home-wizard")
        os.makedirs(home)
        env = inst.env(home)
        # The installed files where the desktop looks for them: the theme's icon.
        env.update(DISPLAY=display.name, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
                   XDG_DATA_DIRS=os.path.join(inst.root, "usr/share") + ":/usr/share")
        proc = subprocess.Popen([inst.program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        xenv = dict(os.environ, DISPLAY=display.name)

        def window():
            rc, out, _ = run(["xdotool", "search", "--onlyvisible", "--class", "Vantoro"], env=xenv, timeout=30)
            return out.split()[0] if rc == 0 and out.split() else None

        win = wait_for(lambda: window() or proc.poll() is not None, 90, 0.3)
        win = window()
        if not check(win is not None, "an installed start without an account opens a window (the setup wizard)"):
            return
        _, name, _ = run(["xprop", "-id", win, "-notype", "WM_NAME"], env=xenv)
        _, wm_class, _ = run(["xprop", "-id", win, "-notype", "WM_CLASS"], env=xenv)
        _, icon, _ = run(["xprop", "-id", win, "-notype", "-len", "100000", "_NET_WM_ICON"], env=xenv)
        say("wizard window: " + name.strip())
        check(wm_class.strip() == 'WM_CLASS = "vantoro", "Vantoro"', "its WM_CLASS is vantoro, Vantoro (%s)" % wm_class.strip())
        check("Icon (" in icon, "it has _NET_WM_ICON (the installed theme icon)")
    finally:
        if proc is not None:
            end_process(proc)
        display.stop()


def check_account_runs(inst, scratch, version, e2e_build):
    standin = Standin(scratch)
    proc = None
    try:
        # The stand-in's CA is the program's CA bundle, beside it; checks stay
        # on. The test program, with its crypto library, gets its own copy.
        shutil.copy(standin.info["caFile"], os.path.join(inst.root, "usr/bin/cacert.pem"))
        e2e_bin = os.path.join(scratch, "e2e-bin")
        os.makedirs(e2e_bin)
        for name in ("vantoro_e2e", "libkelvox.so"):
            shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(e2e_build)), name), e2e_bin)
        shutil.copy(standin.info["caFile"], os.path.join(e2e_bin, "cacert.pem"))
        e2e = os.path.join(e2e_bin, "vantoro_e2e")
        home = os.path.join(scratch, "home-account")
        os.makedirs(home)
        if not check(write_settings(e2e, inst, home, standin, "0"), "stand-in account settings written, autostart off"):
            return
        log = os.path.join(scratch, "autostart-off.log")
        rc, out, err = run([inst.program, "-m", "-l", log], env=inst.env(home), timeout=120)
        text = read(log) if os.path.exists(log) else ""
        ended = rc == 0 and "End program because auto-start not wanted (but started with -m option)." in text
        check(ended, "-m with autostart off ends 0 with its INFO line" +
              ("" if ended else " (exit %s; log ends %r)" % (rc, text[-300:])))
        check("*** Starting vantoro-%s.x86_64 ***" % version in text, "log's start line names %s" % version)

        # A box for the account, made by the test program's own calls, so that
        # the installed program has something to pull and logs in for it.
        made = make_box(e2e, inst, home, scratch)
        check(made, "a box made for the account")
        # The test program's login, from the same sources.
        versions = [c.get("appVersion") for c in standin.requests("connect")]
        check(versions[:1] == [" " + version], "the stand-in's connect log: appVersion \" %s\" (%s)" % (version, versions))
        before = len(standin.requests("pull"))
        check(write_settings(e2e, inst, home, standin, "1"), "autostart on")
        log = os.path.join(scratch, "autostart-on.log")
        proc = subprocess.Popen([inst.program, "-m", "-l", log, "-v"], env=inst.env(home), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Headless, it pulls its box from the provider at once.
        wait_for(lambda: len(standin.requests("pull")) > before or proc.poll() is not None, 120, 0.3)
        versions = [r.get("clientVersion") for r in standin.requests("pull")[before:]]
        check(versions[:1] == [version], "-m with autostart on runs headless and pulls: clientVersion %s (%s)" % (version, versions))
        check(wait_for(lambda: "Opened db with handle" in read(log), 60), "the running program opened its database")
        # The settings' secrets were read with the crypto library: the check
        # value decrypted (no request to re-enter the passwords).
        text = read(log)
        check("Decrypt - Algorithm" in text and "must be re-entered" not in text,
              "the crypto library loaded and the settings' check value (keyTest) accepted")

        # The desktop file's Exec line, expanded as a launcher does for one local file.
        entry = read(os.path.join(inst.root, "usr/share/applications/%s.desktop" % APP_ID))
        exec_line = re.search(r"^Exec=(.*)$", entry, re.M).group(1).split(" ")
        invitation = os.path.join(scratch, "opened by the desktop.vnxo")
        with open(invitation, "w") as f:
            f.write("an invitation file of the test\n")
        argv = [inst.program if a == "vantoro" else invitation if a == "%f" else a for a in exec_line]
        if not check(proc.poll() is None, "the autostarted program still runs for the hand-over"):
            return
        rc, out, err = run(argv, env=inst.env(home), timeout=120)
        drops = os.path.join(home, ".vantix", "vantoro", "drops") + "/"
        handled = wait_for(lambda: re.search(r"Handling new invitation %sinvitation-\w+\.vnxo" % re.escape(drops), read(log)), 60)
        check(rc == 0 and handled is not None, "Exec line hands the file to the running program through drops/")
        code = end_process(proc)
        proc = None
        check(code == 0, "SIGTERM ends it with 0 (%s)" % code)
        check("Cant use libkelvox.so" not in read(log), "the crypto library was found")
    finally:
        if proc is not None:
            end_process(proc)
        standin.stop()
        cacert = os.path.join(inst.root, "usr/bin/cacert.pem")
        if os.path.exists(cacert):
            os.unlink(cacert)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deb", required=True)
    ap.add_argument("--e2e", help="vantoro_e2e of a test build, to write the stand-in account's settings")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    version, release = product_version()
    deb = os.path.abspath(args.deb)
    scratch = tempfile.mkdtemp(prefix="vantoro-package-")
    try:
        ext = os.path.join(scratch, "extracted")
        check(run(["dpkg-deb", "-x", deb, ext])[0] == 0, "dpkg-deb -x")
        check_control(deb, version)
        check_layout(deb)
        check_binaries(ext)
        check_desktop_files(ext)
        check_metainfo(ext, release)
        check_licence(ext)
        check_icons(ext, scratch)
        check_file_type(ext, scratch)
        rc, out, err = run(["apt-get", "-s", "-q", "install", deb], timeout=300)
        check(rc == 0, "apt-get -s install resolves every dependency%s" % ("" if rc == 0 else ": " + (out + err)[-600:]))

        inst = Installed(scratch, deb)
        rc, out, err = inst.dpkg("-i", deb)
        check(rc == 0, "private-root install%s" % ("" if rc == 0 else ": " + err.strip()))
        usage = check_installed_runs(inst, scratch, version)
        check_wizard_window(inst, scratch)
        check_manpage(ext, version, usage)
        if args.e2e:
            check_account_runs(inst, scratch, version, args.e2e)
        else:
            say("skip the stand-in account runs: no --e2e program")
        rc, out, err = inst.dpkg("-r", "vantoro")
        left = inst.files()
        check(rc == 0 and left == ["etc/xdg/autostart/%s.desktop" % APP_ID], "remove leaves only the conffile (%s)" % left)
        check_left_autostart(inst)
        rc, out, err = inst.dpkg("-P", "vantoro")
        check(rc == 0 and inst.files() == [], "purge leaves no file (%s)" % inst.files())
        run_lintian(deb, ext)
    finally:
        if args.keep:
            say("scratch kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        say("%d check(s) failed:" % len(failures))
        for f in failures:
            say("  " + f)
        return 1
    say("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
