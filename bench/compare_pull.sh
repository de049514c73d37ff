#!/usr/bin/env bash
# Compares the pull benchmark (bench/pull_bench.cpp) between two commits or
# more, and with --held the held records' benchmark (bench/held_bench.cpp)
# too:
#
#   bench/compare_pull.sh [options] OLD NEW [NEWER...]
#
# Each commit is checked out in a git worktree of its own (git worktree add,
# below $VANTORO_COMPARE_DIR, /tmp/vantoro-compare-pull by default) and its
# bench_pull_bench (and bench_held_bench) built there in the release flavour
# by this checkout's scripts/build.sh, copied into the worktree so that all
# builds get the same build script, with one compiler named for all (g++
# unless CC and CXX say otherwise): the compiler and flags each build was
# configured with are read back from its CMake cache, and the script stops
# when one differs from the first's.
#
# By default every build runs this checkout's benchmark programs: its
# bench/pull_bench.cpp and the bench headers it includes (benchproc.h,
# standinbox.h), and with --held its bench/held_bench.cpp and hookedbox.h,
# are copied over the commit's own, so that the builds run one benchmark and
# differ only in the client's code. --own-harness builds each commit's own
# benchmarks instead (which at an older commit may measure differently:
# before 7c6cea10 the pull benchmark pulled without the program's lookup
# indexes and inserted its comparison rows into a database without them).
# The held records' benchmark is built only at a commit that has one of its
# own (bench/held_bench.cpp in its tree: before it the client held no
# records to measure); at the others it is left out, and said so. Where this
# checkout's does not build, the commit's own is built instead, and said so.
#
# Then the pull benchmarks run in turn, RUNS times each (5 by default)
# without and with the argument "events", the order of the builds turned by
# one for each run (of two builds, each runs first every other time), each
# run pinned to one processor (taskset -c CORE; the stand-in it starts runs
# on that processor too). Printed per run and then as medians per build: the
# time the pull spent applying records ("applying"), its local time (end to
# end less the waits for replies: the work of the whole pull on this side,
# which does not move with what a build does inside or outside the applying
# window, such as reading the highest numbers before a request), the ratio of the
# prepared inserts' time to it, the CPU seconds of the whole pull (its
# replies read too; less disturbed than the wall time by other work on the
# machine), and the resident memory of the benchmark process: the peak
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
# its steady size is not known. Last, per mode, each later build against the
# first (OLD): the ratios of the apply times, of the insert/apply ratios and
# of the CPU times, and the growth of the memory in MiB.
#
# With --held, after the pull runs, the held records' benchmarks run in turn
# too, H times each (1 by default; each run is five rounds of its own),
# pinned to the same processor, the order turned by one for each run as
# above. The lines of each run's rounds and medians are printed as the
# program prints them (per pass its time, the records due, tried and
# applied, its write steps and the longest; a pass that did not do the work
# its line names gives no figure), after the run and the build's name. Then
# per pass and build, over the passes of all its rounds that gave a figure:
# the median time with the smallest and largest, the median records tried
# and applied and write steps, the longest write step of them all, and the
# number of rounds; and each later build's median time against the first's
# that ran the benchmark.
#
# Options:
#   --runs N       pull runs per build and mode (5)
#   --held         run the held records' benchmark too
#   --held-runs H  its runs per build (1), five rounds each
#   --core C       the processor to pin the runs to (the last one)
#   --jobs J       build jobs (CMAKE_BUILD_PARALLEL_LEVEL, else 4)
#   --own-harness  build each commit's own benchmark programs
#   --keep         keep the worktrees and builds (reused by the next run);
#                  by default the worktrees this run added are removed at the end
#
# Needs /usr/bin/python3 with the stand-in's packages, as the benchmark does.
set -euo pipefail

runs=5
held=0
held_runs=1
core=$(( $(nproc --all) - 1 ))
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
harness=current
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --held) held=1; shift ;;
    --held-runs) held=1; held_runs=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --own-harness) harness=own; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: $0 [--runs N] [--held] [--held-runs H] [--core C] [--jobs J] [--own-harness] [--keep] OLD NEW [NEWER...]" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${VANTORO_COMPARE_DIR:-/tmp/vantoro-compare-pull}
mkdir -p "$work"
cc=$(command -v "${CC:-gcc}")
cxx=$(command -v "${CXX:-g++}")

shas=()
for c in "$@"; do shas+=("$(git -C "$repo" rev-parse --verify "$c^{commit}")"); done

added=()
cleanup() {
  [ "$keep" = 1 ] && return
  for wt in "${added[@]}"; do git -C "$repo" worktree remove --force "$wt" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# Builds bench_pull_bench of commit $1 in its worktree, and bench_held_bench
# with --held where the commit has one; the folder of the programs in $built,
# and whether the held records' one is there in $built_held (not in a
# subshell: the worktrees it adds are removed at the end).
build() {
  local sha=$1 wt targets=bench_pull_bench
  wt="$work/${sha:0:12}"
  if [ ! -d "$wt" ]; then
    git -C "$repo" worktree add --detach "$wt" "$sha" >/dev/null 2>&1 || { echo "cannot add a worktree at $wt" >&2; return 1; }
    added+=("$wt")
  fi
  built_held=0
  if [ "$held" = 1 ] && git -C "$repo" cat-file -e "$sha:bench/held_bench.cpp" 2>/dev/null; then
    built_held=1
    targets+=" bench_held_bench"
  fi
  # The commit's own files first, then this checkout's build script (and
  # benchmark programs) over them.
  git -C "$wt" checkout --quiet "$sha" -- scripts/build.sh bench
  cp "$repo/scripts/build.sh" "$wt/scripts/build.sh"
  if [ "$harness" = current ]; then
    for f in pull_bench.cpp benchproc.h standinbox.h; do cp "$repo/bench/$f" "$wt/bench/$f"; done
    if [ "$built_held" = 1 ]; then
      for f in held_bench.cpp hookedbox.h; do cp "$repo/bench/$f" "$wt/bench/$f"; done
    fi
  fi
  if ! compile "$wt" "$targets" "$work/build-${sha:0:12}.log"; then
    # This checkout's held records' benchmark may use what the commit lacks:
    # the commit's own instead, said so.
    if [ "$built_held" = 1 ] && [ "$harness" = current ] &&
       git -C "$wt" checkout --quiet "$sha" -- bench/held_bench.cpp bench/hookedbox.h &&
       compile "$wt" "$targets" "$work/build-${sha:0:12}-own-held.log"; then
      echo "${sha:0:12}: this checkout's bench/held_bench.cpp did not build there (log: $work/build-${sha:0:12}.log);" \
           "its held records are measured by the commit's own benchmark"
    else
      echo "the build of ${sha:0:12} failed (its log: $work/build-${sha:0:12}.log):" >&2
      tail -20 "$work/build-${sha:0:12}.log" >&2
      return 1
    fi
  fi
  built="$wt/build/release/bin"
}

# Builds targets $2 in worktree $1 in the release flavour, its output in $3.
compile() {
  (cd "$1" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs VANTORO_TARGETS=$2 \
     bash scripts/build.sh release "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$cxx") >"$3" 2>&1
}

# The compiler and flags a build was configured with (their values: a cache
# entry set on the command line is typed UNINITIALIZED until CMake reads it).
flags() {
  grep -E '^CMAKE_(BUILD_TYPE|CXX_COMPILER|C_COMPILER|CXX_FLAGS|CXX_FLAGS_RELWITHDEBINFO|C_FLAGS|C_FLAGS_RELWITHDEBINFO|EXE_LINKER_FLAGS|SHARED_LINKER_FLAGS):' \
    "$1/CMakeCache.txt" | sed 's/:[A-Z]*=/=/' | sort
}

names=""
for sha in "${shas[@]}"; do names+=" ${sha:0:12}"; done
echo "building$names (the benchmark programs: $([ "$harness" = current ] && echo "this checkout's" || echo "each commit's own"); $jobs jobs)"
# Per build: its name, its pull benchmark and its held records' one ("" when
# it has none or --held was not given).
programs=()
first_flags=""
for sha in "${shas[@]}"; do
  build "$sha"
  held_bin=""
  if [ "$built_held" = 1 ]; then
    held_bin="$built/bench_held_bench"
  elif [ "$held" = 1 ]; then
    echo "${sha:0:12} has no bench/held_bench.cpp of its own: its held records are not measured"
  fi
  programs+=("${sha:0:12}" "$built/bench_pull_bench" "$held_bin")
  these_flags=$(flags "$(dirname "$built")")
  if [ -z "$first_flags" ]; then
    first_flags=$these_flags
  elif [ "$these_flags" != "$first_flags" ]; then
    echo "${sha:0:12} was configured differently from ${shas[0]:0:12}:" >&2
    diff <(echo "$first_flags") <(echo "$these_flags") >&2 || true
    exit 1
  fi
done
echo "all built with:"
echo "$first_flags" | sed 's/^/  /'

/usr/bin/python3 - "$runs" "$core" "$held_runs" "${programs[@]}" <<'PY'
import re, statistics, subprocess, sys, threading, time

runs, core, held_runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rest = sys.argv[4:]
builds = [(rest[i], rest[i + 1]) for i in range(0, len(rest), 3)]
held_builds = [(rest[i], rest[i + 2]) for i in range(0, len(rest), 3) if rest[i + 2]]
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

def turned(items, i):
    # The order of the i-th run: turned by one for each run.
    k = i % len(items)
    return items[k:] + items[:k]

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
    whole = number(r"end to end ([\d.]+) s", out)
    replies = number(r"waiting for replies ([\d.]+) s", out)
    r["local"] = whole - replies if whole is not None and replies is not None else None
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
        for name, binary in turned(builds, i):
            r = run(binary, mode == "events")
            results[(name, mode)].append(r)
            if r["ok"]:
                print("run %d %-7s %s  applying %6.2f s  local %s s  insert/apply %.3f  pull CPU %s s  blocked %s s  commits/1,000 %s"
                      "  peak %s MiB (%s MiB by the end of the pull)  steady %s MiB  (%s)" % (
                          i + 1, mode, name, r["apply"], show(r["local"], "%.2f"), r["ratio"] or 0, show(r["cpu"], "%.2f"),
                          show(r["blocked"], "%.2f"), show(r["commits"], "%.2f"), show(r["peak"], "%.1f"),
                          show(r["pullpeak"], "%.1f"), show(r["steady"], "%.1f"), r["how"]),
                      flush=True)
            else:
                print("run %d %-7s %s  failed: %s" % (i + 1, mode, name, " | ".join(r.get("why", []))), flush=True)

def med(rs, key):
    vals = [r[key] for r in rs if r["ok"] and r[key] is not None]
    return statistics.median(vals) if vals else None

print()
print("medians over the runs (applying, the pull's local time, its CPU and its thread's blocked time in s, insert/apply, commits per"
      " 1,000 records, resident memory in MiB)")
print("%-8s %-15s %9s %9s %13s %9s %8s %9s %9s %10s %9s %5s" % ("mode", "build", "applying", "local", "insert/apply", "pull CPU",
                                                           "blocked", "commits", "peak", "peak@pull", "steady", "runs"))
first = builds[0][0]
for mode in ("records", "events"):
    m = {}
    for name, _ in builds:
        rs = results[(name, mode)]
        m[name] = {k: med(rs, k) for k in ("apply", "local", "ratio", "cpu", "blocked", "commits", "peak", "pullpeak", "steady")}
        print("%-8s %-15s %9s %9s %13s %9s %8s %9s %9s %10s %9s %5d" % (mode, name, show(m[name]["apply"], "%.2f"),
              show(m[name]["local"], "%.2f"),
              show(m[name]["ratio"], "%.3f"), show(m[name]["cpu"], "%.2f"), show(m[name]["blocked"], "%.2f"),
              show(m[name]["commits"], "%.2f"), show(m[name]["peak"], "%.1f"), show(m[name]["pullpeak"], "%.1f"),
              show(m[name]["steady"], "%.1f"), sum(1 for r in rs if r["ok"])))
    for name, _ in builds[1:]:
        a, b = m[first], m[name]
        def ratio(k):
            return "%.2fx" % (b[k] / a[k]) if a[k] and b[k] is not None else "-"
        def grew(k):
            return "%+.1f MiB (%.2fx)" % (b[k] - a[k], b[k] / a[k]) if a[k] and b[k] is not None else "-"
        print("%-8s %-15s %9s %9s %13s %9s %8s %9s  peak %s, peak by the end of the pull %s, steady %s" % (
              mode, name[:7] + "/" + first[:7], ratio("apply"), ratio("local"), ratio("ratio"), ratio("cpu"), ratio("blocked"),
              ratio("commits"), grew("peak"), grew("pullpeak"), grew("steady")))

if not held_builds:
    sys.exit(0)

# The held records' benchmark: each round's passes as the program prints them.
PASSES = ("first look after a restart", "a pass, none due", "a pass, all due")
PASS_LINE = re.compile(r"^round \d+  (%s)\s+([\d.]+) ms  ratio\s+[\d.]+  due\s+\d+  tried\s+(\d+)  applied\s+(\d+)"
                       r"  write steps\s+(\d+), longest\s+([\d.]+) ms" % "|".join(re.escape(p) for p in PASSES))
print()
held = {(name, p): [] for name, _ in held_builds for p in PASSES}
for i in range(held_runs):
    for name, binary in turned(held_builds, i):
        p = subprocess.run(["taskset", "-c", core, binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in p.stdout.splitlines():
            if line.startswith(("round ", "median ")) or " records held " in line:
                print("held %d %s  %s" % (i + 1, name, line), flush=True)
            m = PASS_LINE.match(line)
            if m:
                held[(name, m.group(1))].append({"ms": float(m.group(2)), "tried": int(m.group(3)),
                                                 "applied": int(m.group(4)), "steps": int(m.group(5)),
                                                 "longest": float(m.group(6))})
        if p.returncode != 0:
            print("held %d %s  failed (status %d): %s" % (i + 1, name, p.returncode,
                                                          " | ".join(p.stdout.strip().splitlines()[-3:])), flush=True)

print()
print("held records, per pass over the rounds that gave a figure: the median time in ms (smallest-largest), the median"
      " records tried and applied and write steps, the longest write step in ms")
print("%-27s %-15s %10s %21s %7s %8s %7s %8s %6s" % ("pass", "build", "median", "range", "tried", "applied", "steps",
                                                     "longest", "rounds"))
hfirst = held_builds[0][0]
for pname in PASSES:
    medians = {}
    for name, _ in held_builds:
        rs = held[(name, pname)]
        if not rs:
            print("%-27s %-15s  no figure: no round did that work" % (pname, name))
            continue
        ms = [r["ms"] for r in rs]
        medians[name] = statistics.median(ms)
        print("%-27s %-15s %10.2f %21s %7d %8d %7d %8.1f %6d" % (
              pname, name, medians[name], "(%.2f-%.2f)" % (min(ms), max(ms)),
              statistics.median(r["tried"] for r in rs), statistics.median(r["applied"] for r in rs),
              statistics.median(r["steps"] for r in rs), max(r["longest"] for r in rs), len(rs)))
    for name, _ in held_builds[1:]:
        if medians.get(hfirst) and name in medians:
            print("%-27s %-15s %9.2fx" % (pname, name[:7] + "/" + hfirst[:7], medians[name] / medians[hfirst]))
PY
