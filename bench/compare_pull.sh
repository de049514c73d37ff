#!/usr/bin/env bash
# Compares the pull benchmark (bench/pull_bench.cpp) between two commits:
#
#   bench/compare_pull.sh [options] OLD NEW
#
# Each commit is checked out in a git worktree of its own (git worktree add,
# below $VANTORO_COMPARE_DIR, /tmp/vantoro-compare-pull by default) and its
# bench_pull_bench built there in the release flavour by this checkout's
# scripts/build.sh, copied into the worktree so that both builds get the same
# build script, with one compiler named for both (g++ unless CC and CXX say
# otherwise): the compiler and flags each build was configured with are read
# back from its CMake cache, and the script stops when they differ.
#
# By default both builds run this checkout's benchmark program: its
# bench/pull_bench.cpp and the bench headers it includes (benchproc.h,
# standinbox.h) are copied over the commit's own, so that the two builds run
# one benchmark and differ only in the client's code. --own-harness builds
# each commit's own benchmark instead (which at an older commit may measure
# differently: before 7c6cea10 it pulled without the program's lookup indexes
# and inserted its comparison rows into a database without them).
#
# Then the two programs run in turn, alternating (the first of each pair
# alternates too), RUNS times each (5 by default) without and with the
# argument "events", each pinned to one processor (taskset -c CORE; the
# stand-in it starts runs on that processor too). Printed per run and then as
# medians per build: the time the pull spent applying records ("applying"),
# the ratio of the prepared inserts' time to it, the CPU seconds of the whole
# pull (its replies read too; less disturbed than the wall time by other work
# on the machine), and the resident memory of the benchmark process: the peak
# (ru_maxrss, as the program prints it; the rows it reads for its comparison
# after the pull make most of it, so the peak it had by the end of the pull is
# printed too) and the steady size after the pull (VmRSS, as it prints it).
# Then what the pull asked of the database and the scheduler, where the
# program prints it: its commits per 1,000 records, and the time its thread
# was blocked (neither on a processor nor waiting for one; the waits for
# replies included), which tells a pull that waits from one that computes.
# A program that does not print them (a commit's own older benchmark) is
# watched from outside instead: its peak is the largest VmHWM read from
# /proc/<pid>/status every 50 ms (a peak in its last 50 ms can be missed) and
# its steady size is not known. Last, per mode, the new build against the old:
# the ratios of the apply times, of the insert/apply ratios and of the CPU
# times, and the growth of the memory in MiB.
#
# Options:
#   --runs N       runs per build and mode (5)
#   --core C       the processor to pin the runs to (the last one)
#   --jobs J       build jobs (CMAKE_BUILD_PARALLEL_LEVEL, else 4)
#   --own-harness  build each commit's own benchmark program
#   --keep         keep the worktrees and builds (reused by the next run);
#                  by default the worktrees this run added are removed at the end
#
# Needs /usr/bin/python3 with the stand-in's packages, as the benchmark does.
set -euo pipefail

runs=5
core=$(( $(nproc --all) - 1 ))
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
harness=current
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --own-harness) harness=own; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ]; then
  echo "usage: $0 [--runs N] [--core C] [--jobs J] [--own-harness] [--keep] OLD NEW" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${VANTORO_COMPARE_DIR:-/tmp/vantoro-compare-pull}
mkdir -p "$work"
cc=$(command -v "${CC:-gcc}")
cxx=$(command -v "${CXX:-g++}")

old=$(git -C "$repo" rev-parse --verify "$1^{commit}")
new=$(git -C "$repo" rev-parse --verify "$2^{commit}")

added=()
cleanup() {
  [ "$keep" = 1 ] && return
  for wt in "${added[@]}"; do git -C "$repo" worktree remove --force "$wt" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# Builds bench_pull_bench of commit $1 in its worktree; the program's path
# in $built (not in a subshell: the worktrees it adds are removed at the end).
build() {
  local sha=$1 wt
  wt="$work/${sha:0:12}"
  if [ ! -d "$wt" ]; then
    git -C "$repo" worktree add --detach "$wt" "$sha" >/dev/null 2>&1 || { echo "cannot add a worktree at $wt" >&2; return 1; }
    added+=("$wt")
  fi
  # The commit's own files first, then this checkout's build script (and
  # benchmark program) over them.
  git -C "$wt" checkout --quiet "$sha" -- scripts/build.sh bench
  cp "$repo/scripts/build.sh" "$wt/scripts/build.sh"
  if [ "$harness" = current ]; then
    for f in pull_bench.cpp benchproc.h standinbox.h; do cp "$repo/bench/$f" "$wt/bench/$f"; done
  fi
  if ! (cd "$wt" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs VANTORO_TARGETS=bench_pull_bench \
          bash scripts/build.sh release "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$cxx") \
       >"$work/build-${sha:0:12}.log" 2>&1; then
    echo "the build of ${sha:0:12} failed (its log: $work/build-${sha:0:12}.log):" >&2
    tail -20 "$work/build-${sha:0:12}.log" >&2
    return 1
  fi
  built="$wt/build/release/bin/bench_pull_bench"
}

# The compiler and flags a build was configured with.
flags() {
  grep -E '^CMAKE_(BUILD_TYPE|CXX_COMPILER|C_COMPILER|CXX_FLAGS|CXX_FLAGS_RELWITHDEBINFO|C_FLAGS|C_FLAGS_RELWITHDEBINFO|EXE_LINKER_FLAGS|SHARED_LINKER_FLAGS):' \
    "$1/CMakeCache.txt" | sort
}

echo "building ${old:0:12} and ${new:0:12} (the benchmark program: $([ "$harness" = current ] && echo "this checkout's" || echo "each commit's own"); $jobs jobs)"
build "$old"
old_bin=$built
build "$new"
new_bin=$built
old_flags=$(flags "$(dirname "$(dirname "$old_bin")")")
new_flags=$(flags "$(dirname "$(dirname "$new_bin")")")
if [ "$old_flags" != "$new_flags" ]; then
  echo "the two builds were configured differently:" >&2
  diff <(echo "$old_flags") <(echo "$new_flags") >&2 || true
  exit 1
fi
echo "both built with:"
echo "$new_flags" | sed 's/^/  /'

/usr/bin/python3 - "$runs" "$core" "${old:0:12}" "$old_bin" "${new:0:12}" "$new_bin" <<'PY'
import re, statistics, subprocess, sys, threading, time

runs, core = int(sys.argv[1]), sys.argv[2]
builds = [(sys.argv[3], sys.argv[4]), (sys.argv[5], sys.argv[6])]
MiB = 1024.0

def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return None

def number(pattern, text):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else None

def run(binary, events):
    args = ["taskset", "-c", core, binary] + (["events"] if events else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    hwm = [0]
    def watch():
        while p.poll() is None:
            v = status_kib(p.pid, "VmHWM:")
            if v:
                hwm[0] = max(hwm[0], v)
            time.sleep(0.05)
    t = threading.Thread(target=watch)
    t.start()
    out = p.communicate()[0]
    t.join()
    r = {
        "ok": p.returncode == 0,
        "apply": number(r"applying ([\d.]+) s", out),
        "ratio": number(r"ratio \(prepared insert time / apply time\): ([\d.]+)", out),
        "cpu": number(r"CPU of this process: the pull ([\d.]+) s", out),
        "steady": number(r"resident memory after the pull \(VmRSS\): ([\d.]+) MiB", out),
        "peak": number(r"peak resident memory \(ru_maxrss\): ([\d.]+) MiB", out),
        "pullpeak": number(r"MiB, ([\d.]+) MiB of it by the end of the pull", out),
        "commits": number(r"commits per 1,000 records: ([\d.]+)", out),
        "blocked": number(r"the pull's thread: on the processor [\d.]+ s, waiting for it [\d.]+ s, blocked ([\d.]+) s", out),
        "how": "printed",
    }
    if r["peak"] is None:
        r["peak"] = hwm[0] / MiB if hwm[0] else None
        r["how"] = "watched"
    if not r["ok"] or r["apply"] is None:
        r["ok"] = False
        r["why"] = out.strip().splitlines()[-3:]
    return r

def show(v, fmt):
    return fmt % v if v is not None else "-"

results = {(name, mode): [] for name, _ in builds for mode in ("records", "events")}
for i in range(runs):
    for mode in ("records", "events"):
        order = builds if i % 2 == 0 else builds[::-1]
        for name, binary in order:
            r = run(binary, mode == "events")
            results[(name, mode)].append(r)
            if r["ok"]:
                print("run %d %-7s %s  applying %6.2f s  insert/apply %.3f  pull CPU %s s  blocked %s s  commits/1,000 %s"
                      "  peak %s MiB (%s MiB by the end of the pull)  steady %s MiB  (%s)" % (
                          i + 1, mode, name, r["apply"], r["ratio"] or 0, show(r["cpu"], "%.2f"),
                          show(r["blocked"], "%.2f"), show(r["commits"], "%.2f"), show(r["peak"], "%.1f"),
                          show(r["pullpeak"], "%.1f"), show(r["steady"], "%.1f"), r["how"]),
                      flush=True)
            else:
                print("run %d %-7s %s  failed: %s" % (i + 1, mode, name, " | ".join(r.get("why", []))), flush=True)

def med(rs, key):
    vals = [r[key] for r in rs if r["ok"] and r[key] is not None]
    return statistics.median(vals) if vals else None

print()
print("medians over the runs (applying, the pull's CPU and its thread's blocked time in s, insert/apply, commits per"
      " 1,000 records, resident memory in MiB)")
print("%-8s %-14s %9s %13s %9s %8s %9s %9s %10s %9s %5s" % ("mode", "build", "applying", "insert/apply", "pull CPU",
                                                           "blocked", "commits", "peak", "peak@pull", "steady", "runs"))
(old, _), (new, _) = builds
for mode in ("records", "events"):
    m = {}
    for name, _ in builds:
        rs = results[(name, mode)]
        m[name] = {k: med(rs, k) for k in ("apply", "ratio", "cpu", "blocked", "commits", "peak", "pullpeak", "steady")}
        print("%-8s %-14s %9s %13s %9s %8s %9s %9s %10s %9s %5d" % (mode, name, show(m[name]["apply"], "%.2f"),
              show(m[name]["ratio"], "%.3f"), show(m[name]["cpu"], "%.2f"), show(m[name]["blocked"], "%.2f"),
              show(m[name]["commits"], "%.2f"), show(m[name]["peak"], "%.1f"), show(m[name]["pullpeak"], "%.1f"),
              show(m[name]["steady"], "%.1f"), sum(1 for r in rs if r["ok"])))
    a, b = m[old], m[new]
    def ratio(k):
        return "%.2fx" % (b[k] / a[k]) if a[k] and b[k] is not None else "-"
    def grew(k):
        return "%+.1f MiB (%.2fx)" % (b[k] - a[k], b[k] / a[k]) if a[k] and b[k] is not None else "-"
    print("%-8s %-14s %9s %13s %9s %8s %9s  peak %s, peak by the end of the pull %s, steady %s" % (
          mode, "new/old", ratio("apply"), ratio("ratio"), ratio("cpu"), ratio("blocked"), ratio("commits"),
          grew("peak"), grew("pullpeak"), grew("steady")))
PY
