#!/usr/bin/env bash
# The whole program at rest with an account and `files` files in five
# synchronised boxes, its main window open under a window manager with a
# tray, against syncthing watching the same files over the same period:
# wake-ups per second and share of a core of each, per thread, then the time
# from SIGTERM to the program's exit.
#   bench/idle_bench.sh [seconds=120] [runs=3] [files=100000]
# The desktop is the window tests' own (tests/support/desktop.py: a private
# Xvfb, openbox with our configuration and trayer), started here and ended
# with the script; the measuring, the boxes and the peer are
# bench_boxes_idle_bench's (--window --peer): it needs the release build with
# the tests configured (VANTORO_TARGETS=bench_boxes_idle_bench bash
# scripts/build.sh release), and syncthing. IDLE_BENCH=<path> runs another
# copy of that benchmark, which measures the program beside it (to compare
# two builds back to back).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-120}
runs=${2:-3}
files=${3:-100000}
bench=${IDLE_BENCH:-$root/build/release/bin/bench_boxes_idle_bench}
[[ -x $bench ]] || { echo "needs $bench (VANTORO_TARGETS=bench_boxes_idle_bench bash scripts/build.sh release)" >&2; exit 1; }
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec /usr/bin/python3 - "$root" "$bench" "$secs" "$runs" $((files / 5)) <<'PY'
import os, subprocess, sys
root, bench, *numbers = sys.argv[1:]
sys.path.insert(0, os.path.join(root, "tests", "support"))
from desktop import PrivateDesktop
desktop = PrivateDesktop()
if not desktop.name:
    print("no desktop: " + desktop.failure)
    sys.exit(1)
try:
    print("desktop " + desktop.name + ": openbox, trayer", flush=True)
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env["DISPLAY"] = desktop.name
    sys.exit(subprocess.call([bench, *numbers, "--window", "--peer"], env=env))
finally:
    desktop.stop()
PY
