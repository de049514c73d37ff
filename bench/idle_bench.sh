#!/usr/bin/env bash
# The whole program at rest: wake-ups per second and share of a core over a
# quiet period, then the time from SIGTERM to its exit.
#   bench/idle_bench.sh [program] [seconds] [runs] [files]
# The program runs without a display under a private HOME (no account, no
# boxes until a box fixture exists). Figures are printed per run and as
# min/median/max, with a table per thread (name, share of a core, wake-ups/s)
# for each run.
# Peer: when syncthing is installed and files is not 0, each run also measures
# syncthing over the same period, watching five folders that hold `files`
# small files in all (watcher on, rescan every 3600 s), started first and
# left to settle after its first scan; the figure is the ratio of the two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$root/build/release/bin/vantoro}
secs=${2:-120}
runs=${3:-3}
files=${4:-100000}
tck=$(getconf CLK_TCK)

counts() {  # context switches of every thread, and CPU ticks of the process
  local pid=$1 sw=0 t
  for t in /proc/"$pid"/task/*; do
    sw=$((sw + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null || echo 0)))
  done
  local cpu
  cpu=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
  echo "$sw $cpu"
}

threads() {  # one line per thread: id, CPU ticks, context switches, name
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    # The name may hold blanks: it stands last, read from comm.
    awk -v id="${t##*/}" '/ctxt_switches/ {s += $2} END {printf "%s %s ", id, s}' "$t/status" 2>/dev/null || continue
    # Fields after the parenthesised name: utime and stime are the 12th and 13th.
    sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{printf "%s ", $12 + $13}' || echo -n "0 "
    cat "$t/comm" 2>/dev/null || echo "?"
  done
}

table() {  # per-thread share of a core and wake-ups/s between two samples
  local before=$1 after=$2 secs=$3
  printf '  %-16s %10s %12s\n' thread "CPU % core" "wake-ups/s"
  awk -v s="$secs" -v t="$tck" '
    NR == FNR { sw[$1] = $2; cpu[$1] = $3; next }
    { name = $4; for (i = 5; i <= NF; i++) name = name " " $i
      printf "  %-16s %10.3f %12.2f\n", name, 100 * ($3 - cpu[$1]) / t / s, ($2 - sw[$1]) / s }
  ' "$before" "$after" | sort -k1,1
}

cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

# Five folders below $1 holding $2 small files in all.
make_folders() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
for b in range(5):
    base = os.path.join(root, "box%d" % (b + 1))
    for i in range(total // 5):
        d = os.path.join(base, "d%03d" % (i // 200))
        if i % 200 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%06d.txt" % i), "w") as f:
            f.write("file %d of box %d\n" % (i, b + 1))
PY
}

# Starts syncthing on the folders below $1 with its home in $2; prints its pid.
start_syncthing() {
  local folders=$1 sthome=$2
  syncthing generate --home="$sthome" >/dev/null 2>&1
  /usr/bin/python3 - "$sthome/config.xml" "$folders" <<'PY'
import sys, xml.etree.ElementTree as ET
path, folders = sys.argv[1], sys.argv[2]
tree = ET.parse(path)
root = tree.getroot()
me = root.find("device").get("id")
for f in root.findall("folder"):
    root.remove(f)
for b in range(5):
    f = ET.SubElement(root, "folder", id="box%d" % (b + 1), label="box%d" % (b + 1),
                      path="%s/box%d" % (folders, b + 1), type="sendreceive",
                      rescanIntervalS="3600", fsWatcherEnabled="true", fsWatcherDelayS="10")
    ET.SubElement(f, "device", id=me)
gui = root.find("gui")
gui.set("enabled", "false")
o = root.find("options")
for key, value in (("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                   ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                   ("startBrowser", "false"), ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false")):
    e = o.find(key)
    if e is None:
        e = ET.SubElement(o, key)
    e.text = value
for e in o.findall("listenAddress"):
    o.remove(e)
ET.SubElement(o, "listenAddress").text = "tcp://127.0.0.1:0"
tree.write(path)
PY
  STNOUPGRADE=1 syncthing serve --home="$sthome" --no-browser --no-restart >"$sthome/out.txt" 2>&1 &
  echo $!
}

# Waits until the process used less than 1 % of a core over 10 s (at most 600 s).
settle() {
  local pid=$1 a b i
  for ((i = 0; i < 60; i++)); do
    a=$(cpu_ticks "$pid")
    sleep 10
    b=$(cpu_ticks "$pid")
    (( (b - a) * 100 < tck * 10 )) && return 0
  done
  echo "syncthing did not settle within 600 s" >&2
}

stats() {  # min/median/max of the numbers on stdin
  sort -g | awk '{v[NR] = $1} END {printf "min %s median %s max %s", v[1], v[int((NR + 1) / 2)], v[NR]}'
}

peer=0
if [[ $files -gt 0 ]] && command -v syncthing >/dev/null; then peer=1; fi
wake=() cpu=() stop=() peercpu=() ratio=()
for ((r = 1; r <= runs; r++)); do
  home=$(mktemp -d /tmp/vantoro-idle-XXXXXX)
  if ((peer)); then
    make_folders "$home/Vantoro" "$files"
    stpid=$(start_syncthing "$home/Vantoro" "$home/syncthing")
    settle "$stpid"
  fi
  HOME=$home DISPLAY= WAYLAND_DISPLAY= "$prog" >/dev/null 2>&1 &
  pid=$!
  sleep 5  # start-up done
  read -r sw0 c0 < <(counts "$pid")
  threads "$pid" >"$home/threads0"
  ((peer)) && p0=$(cpu_ticks "$stpid")
  sleep "$secs"
  read -r sw1 c1 < <(counts "$pid")
  threads "$pid" >"$home/threads1"
  ((peer)) && p1=$(cpu_ticks "$stpid")
  per_thread=$(table "$home/threads0" "$home/threads1" "$secs")
  if ((peer)); then
    kill -TERM "$stpid"
    # Not a child of this shell (started from a command substitution): wait on /proc.
    for ((i = 0; i < 100; i++)); do [[ -e /proc/$stpid ]] || break; sleep 0.1; done
  fi
  t0=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  t1=$(date +%s%N)
  rm -rf "$home"
  w=$(awk -v a="$sw0" -v b="$sw1" -v s="$secs" 'BEGIN {printf "%.2f", (b - a) / s}')
  c=$(awk -v a="$c0" -v b="$c1" -v s="$secs" -v t="$tck" 'BEGIN {printf "%.3f", 100 * (b - a) / t / s}')
  s=$(( (t1 - t0) / 1000000 ))
  echo "run $r: wake-ups/s $w  CPU % of a core $c  SIGTERM to exit ${s} ms"
  echo "$per_thread"
  wake+=("$w") cpu+=("$c") stop+=("$s")
  if ((peer)); then
    pc=$(awk -v a="$p0" -v b="$p1" -v s="$secs" -v t="$tck" 'BEGIN {printf "%.3f", 100 * (b - a) / t / s}')
    # Ticks are 10 ms: a peer at rest may show none at all.
    q=$(awk -v a="$c" -v b="$pc" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "inf"}')
    echo "  syncthing on the same folders: CPU % of a core $pc  (vantoro / syncthing $q)"
    peercpu+=("$pc") ratio+=("$q")
  fi
done
echo "wake-ups/s:       $(printf '%s\n' "${wake[@]}" | stats)   (target <= 5)"
echo "CPU % of a core:  $(printf '%s\n' "${cpu[@]}" | stats)   (target <= 0.5)"
echo "SIGTERM to exit:  $(printf '%s\n' "${stop[@]}" | stats) ms   (target <= 200)"
if ((peer)); then
  echo "syncthing CPU %:  $(printf '%s\n' "${peercpu[@]}" | stats)   ($files files in 5 folders)"
  echo "vantoro/syncthing: $(printf '%s\n' "${ratio[@]}" | stats)"
fi
