#!/usr/bin/env bash
# The whole program at rest: wake-ups per second and share of a core over a
# quiet period, then the time from SIGTERM to its exit.
#   bench/idle_bench.sh [program] [seconds] [runs]
# The program runs without a display under a private HOME (no account, no
# boxes until a box fixture exists). Figures are printed per run and as
# min/median/max.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$root/build/release/bin/vantoro}
secs=${2:-120}
runs=${3:-3}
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

stats() {  # min/median/max of the numbers on stdin
  sort -g | awk '{v[NR] = $1} END {printf "min %s median %s max %s", v[1], v[int((NR + 1) / 2)], v[NR]}'
}

wake=() cpu=() stop=()
for ((r = 1; r <= runs; r++)); do
  home=$(mktemp -d /tmp/vantoro-idle-XXXXXX)
  HOME=$home DISPLAY= WAYLAND_DISPLAY= "$prog" >/dev/null 2>&1 &
  pid=$!
  sleep 5  # start-up done
  read -r sw0 c0 < <(counts "$pid")
  sleep "$secs"
  read -r sw1 c1 < <(counts "$pid")
  t0=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  t1=$(date +%s%N)
  rm -rf "$home"
  w=$(awk -v a="$sw0" -v b="$sw1" -v s="$secs" 'BEGIN {printf "%.2f", (b - a) / s}')
  c=$(awk -v a="$c0" -v b="$c1" -v s="$secs" -v t="$tck" 'BEGIN {printf "%.3f", 100 * (b - a) / t / s}')
  s=$(( (t1 - t0) / 1000000 ))
  echo "run $r: wake-ups/s $w  CPU % of a core $c  SIGTERM to exit ${s} ms"
  wake+=("$w") cpu+=("$c") stop+=("$s")
done
echo "wake-ups/s:       $(printf '%s\n' "${wake[@]}" | stats)   (target <= 5)"
echo "CPU % of a core:  $(printf '%s\n' "${cpu[@]}" | stats)   (target <= 0.5)"
echo "SIGTERM to exit:  $(printf '%s\n' "${stop[@]}" | stats) ms   (target <= 200)"
