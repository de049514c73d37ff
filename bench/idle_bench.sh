#!/usr/bin/env bash
# The whole program at rest with an account and `files` files in five
# synchronised boxes, its main window open under a window manager with a
# tray, against syncthing watching the same files over the same period:
# wake-ups per second and share of a core of each, per thread, then the time
# from SIGTERM to the program's exit.
#   bench/idle_bench.sh [seconds=120] [runs=3] [files=100000]
# A private X server (Xvfb) with openbox and trayer on it, started here and
# ended with the script; the measuring, the boxes and the peer are
# bench_boxes_idle_bench's (--window --peer): it needs the release build with
# the tests configured (`bash scripts/build.sh release` with VANTORO_TARGETS
# including bench_boxes_idle_bench), and syncthing. IDLE_BENCH=<path> runs
# another copy of that benchmark, which measures the program beside it (to
# compare two builds back to back).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-120}
runs=${2:-3}
files=${3:-100000}
bench=${IDLE_BENCH:-$root/build/release/bin/bench_boxes_idle_bench}
for tool in Xvfb openbox trayer xdotool xprop syncthing; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "needs $bench (VANTORO_TARGETS=bench_boxes_idle_bench bash scripts/build.sh release)" >&2; exit 1; }

work=$(mktemp -d /tmp/vantoro-idle-display-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server writes its display number once it listens.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -extension GLX 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for ((i = 0; i < 200; i++)); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(tr -d '\n' <"$work/display")
unset WAYLAND_DISPLAY

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
# The window manager is up once it names itself on the root window.
for ((i = 0; i < 200; i++)); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || { echo "openbox did not start" >&2; exit 1; }
trayer --edge bottom --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

echo "display $DISPLAY: openbox, trayer; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$secs" "$runs" $((files / 5)) --window --peer
