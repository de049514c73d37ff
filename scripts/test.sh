#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Extra arguments go to ctest (for example -L unit or -R Log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each phase says how long it took as it ends, so a slow one shows in any log.
run_start=$SECONDS
phase_start=$SECONDS
phase_done() {
  echo "== phase $1: $((SECONDS - phase_start)) s (whole run so far: $((SECONDS - run_start)) s)"
  phase_start=$SECONDS
}
bash "$root/scripts/install-deps.sh"
phase_done "dependencies"
# In a whole run the end-to-end pass (below) starts as soon as the programs it
# runs are built: it waits on the clients' timers, so it takes a third of a
# two-core run however early it starts, and the rest of this build (the other
# test programs, the fuzz targets, the benchmarks' files) follows beside it.
e2e_first=0
if [ "${VANTORO_SKIP_E2E:-0}" != 1 ] && [ $# -eq 0 ]; then
  e2e_first=1
  VANTORO_TARGETS="e2etest_e2e" bash "$root/scripts/build.sh" asan
  phase_done "ASan build of the end-to-end programs"
else
  bash "$root/scripts/build.sh" asan
  phase_done "ASan build"
fi
# Work started in the background ends with the script.
background=()
scratch=""
cleanup() {
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
# Starts a phase in the background, in a process group of its own (which the
# clean-up ends), its output in a log; started_pid names it.
start_beside() {  # log description command...
  local log=$1 what=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  set -m
  (exec "$@") >"$log" 2>&1 &
  started_pid=$!
  set +m
  background+=("$started_pid")
  echo "== $what (output: $log)"
}
# The sanitizers' settings. Each test runs in a process of its own (ctest's
# counts stay per test), so the runtime's start and end are paid over 1,500
# times. None of the allocator's settings saved anything beyond noise (a
# quarantine of 64 MB instead of 256, no filling of new blocks, 10 frames per
# allocation instead of 30, never returning freed memory to the system), so
# all stay at their defaults, which detect the most. The runtime is the
# shared one (the programs load our instrumented libkelvox.so). What a test
# process pays beyond its test is registering the instrumented globals as it
# starts and the leak check's scan of the writable data as it ends (9 MB in a
# test program built by clang, 33 MB when g++ built it: scripts/build.sh) and,
# in the window programs, the symbolizer its suppressions woke
# (tests/CMakeLists.txt sets the leak checker's options per program). Stack
# use after return stays off (the runtime's default), use after scope on (the
# compiler's default).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The window programs' sanitizer reports name module and offset only (their
# symbolizer is off, tests/CMakeLists.txt): a log's reports are printed again
# with function, file and line.
symbolize_reports() {  # log
  if grep -qE '^ *#[0-9]+ 0x[0-9a-f]+ +\(.+\+0x[0-9a-f]+\)$' "$1"; then
    echo "== the sanitizer reports above, with function, file and line:"
    python3 "$root/scripts/symbolize_log.py" --reports "$1" || true
  fi
}
# The tools of the interop tests were installed above: their absence fails now.
export VANTORO_DEPS_INSTALLED=1

# The end-to-end runs (label e2e): two whole clients and a stand-in per test.
# They spend most of their time waiting on the clients' own timers (a pulled
# version waits 8 s, a pull pass comes every 10 s), so they start now and run
# beside the rest of the ASan build and the ThreadSanitizer and fuzz phases,
# which take the cores they leave and run at a lower priority (nice) so that
# the clients' timers keep their pace. Four run at once even on two cores.
# Their waits are bounded by the clients' timers plus a margin; on a machine
# loaded by other runs a margin can run out, so a failed test gets one more
# run, as a guard (a test that fails twice fails the pass). Each test has its
# own limit and the pass as a whole one of 30 minutes. Only in a whole run (no arguments); -L e2e runs them on their own.
# VANTORO_SKIP_E2E=1 leaves the pass out.
e2e_pid=""
if [ "${VANTORO_SKIP_E2E:-0}" != 1 ] && [ $# -eq 0 ]; then
  e2e_log="$root/build/asan/e2e-pass.log"
  e2e_start=$SECONDS
  # From the end-to-end tests' own folder of the build: ctest reads only their
  # list, not the other programs' that the build is still linking.
  start_beside "$e2e_log" "end-to-end pass started beside the next phases" env -C "$root/build/asan/tests/e2e" \
    timeout --kill-after=30 1800 ctest --output-on-failure --timeout 600 -j 4 --repeat until-pass:2 -L e2e
  e2e_pid=$started_pid
fi
# The Debian package (scripts/package.sh): the release build of the program
# and its library, the .deb and its checks, at the lower priority of the
# phases it runs beside; its stand-in runs use this ASan build's vantoro_e2e
# to write the account's settings. Only in a whole run; VANTORO_SKIP_PACKAGE=1
# leaves it out. Its output is in build/release/package-check.log, printed
# when it ends.
package_pid=""
if [ "${VANTORO_SKIP_PACKAGE:-0}" != 1 ] && [ $# -eq 0 ]; then
  package_log="$root/build/release/package-check.log"
  package_start=$SECONDS
  start_beside "$package_log" "package build and checks started beside the next phases" \
    nice -n 15 bash "$root/scripts/package.sh"
  package_pid=$started_pid
fi
# g++ compiles every file, the tests and benchmarks too, warnings as errors
# (scripts/build.sh plain: g++'s Debug build, every file compiled, nothing
# linked, in build/plain), so that both compilers compile all the code. It
# runs at the lowest priority from now on, filling the cores the other phases
# leave idle, and is waited for last. Only in a whole run;
# VANTORO_SKIP_PLAIN=1 leaves it out. Its output is in build/plain/build.log,
# printed when it ends.
plain_pid=""
if [ "${VANTORO_SKIP_PLAIN:-0}" != 1 ] && [ $# -eq 0 ]; then
  plain_log="$root/build/plain/build.log"
  plain_start=$SECONDS
  start_beside "$plain_log" "g++ compile of every file (build/plain) started beside the next phases" \
    nice -n 19 bash "$root/scripts/build.sh" plain
  plain_pid=$started_pid
fi
# The phases up to the end-to-end pass's end run at a lower priority (nice):
# they are bound by the processor and have no timers of their own. First the
# rest of the ASan build, when the end-to-end pass went first.
if [ "$e2e_first" = 1 ]; then
  nice -n 15 bash "$root/scripts/build.sh" asan
  phase_done "ASan build (the rest, beside the end-to-end pass)"
fi
# The threaded tests under ThreadSanitizer as well, which must stay silent:
# the runs of tests/tsan-runs.txt, one test program and GoogleTest filter a
# line (the file says what each covers). Only the programs it names are built
# in that flavour (the program they depend on builds the window library
# anyway), and each from only the test files that hold a test its filters
# select (cmake/tsanruns.cmake): a third of their files. On a two-core machine
# the build is bound by the processor, and all their files cost it about a
# fifth more of it (438 against 363 CPU seconds from an empty cache). A test
# that choice would leave out shows before the runs: in a whole run the
# address sanitizer build has every test file, and a run whose filter selects
# other tests here than there, or none, fails.
# VANTORO_SKIP_TSAN=1 leaves this pass out.
if [ "${VANTORO_SKIP_TSAN:-0}" != "1" ]; then
  tsan_runs=()
  tsan_programs=""
  while read -r tsan_program tsan_filter tsan_rest; do
    case "$tsan_program" in ""|"#"*) continue ;; esac
    if [ -z "$tsan_filter" ] || [ -n "$tsan_rest" ]; then
      echo "tests/tsan-runs.txt: not \"<program> <filter>\": $tsan_program $tsan_filter $tsan_rest" >&2
      exit 1
    fi
    tsan_runs+=("$tsan_program $tsan_filter")
    case " $tsan_programs " in *" $tsan_program "*) ;; *) tsan_programs="${tsan_programs:+$tsan_programs }$tsan_program" ;; esac
  done <"$root/tests/tsan-runs.txt"
  VANTORO_TARGETS="$tsan_programs" nice -n 15 bash "$root/scripts/build.sh" tsan
  phase_done "TSan build"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  tsan="$root/build/tsan/bin"
  # The full names (Suite.Name) of the tests a program's filter selects, sorted
  # (the two builds register them in another order).
  tsan_selected_tests() {  # program filter
    "$1" --gtest_list_tests --gtest_filter="$2" </dev/null | awk '
      /^[^ ]/ { suite = ""; if ($1 ~ /\.$/) suite = $1; next }
      /^  [^ ]/ && suite != "" { print suite $1 }' | LC_ALL=C sort
  }
  for run in "${tsan_runs[@]}"; do
    read -r tsan_program tsan_filter <<<"$run"
    if [ -x "$root/build/asan/bin/$tsan_program" ]; then
      tsan_listed=$(tsan_selected_tests "$tsan/$tsan_program" "$tsan_filter")
      asan_listed=$(tsan_selected_tests "$root/build/asan/bin/$tsan_program" "$tsan_filter")
      if [ -z "$asan_listed" ] || [ "$tsan_listed" != "$asan_listed" ]; then
        echo "ThreadSanitizer run $tsan_program --gtest_filter='$tsan_filter' (tests/tsan-runs.txt):" >&2
        tsan_missing=$(LC_ALL=C comm -23 <(echo "$asan_listed") <(echo "$tsan_listed"))
        tsan_extra=$(LC_ALL=C comm -13 <(echo "$asan_listed") <(echo "$tsan_listed"))
        [ -n "$asan_listed" ] || echo "  its filter selects no test" >&2
        if [ -n "$tsan_missing" ]; then
          echo "  tests the address sanitizer build has and this build lacks (their files were left out of" >&2
          echo "  it: tests/CMakeLists.txt says how they are chosen):" >&2
          sed 's/^/    /' <<<"$tsan_missing" >&2
        fi
        if [ -n "$tsan_extra" ]; then
          echo "  tests this build has and the address sanitizer build lacks:" >&2
          sed 's/^/    /' <<<"$tsan_extra" >&2
        fi
        exit 1
      fi
    fi
    gui_suppressions=""
    case "$tsan_program" in guitest_*) gui_suppressions=":suppressions=$root/tests/support/tsan-gui.supp" ;; esac
    TSAN_OPTIONS="$TSAN_OPTIONS$gui_suppressions" nice -n 15 "$tsan/$tsan_program" --gtest_brief=1 \
      --gtest_filter="$tsan_filter"
  done
  phase_done "TSan tests"
fi

# A minute of fuzzing from the seed corpora: 45 s the PDF reader and, at the
# same time on the other core, 15 s the update check's JSON reader, whose
# inputs are small (the corpus replays and the seeded mutations run below as
# tests). New inputs go to scratch folders, removed afterwards, never into the
# checked-in corpora. VANTORO_SKIP_FUZZ=1 leaves it out.
if [ "${VANTORO_SKIP_FUZZ:-0}" != 1 ]; then
  # The targets come with the ASan build (bin/pdf_reader_fuzz, bin/update_json_fuzz).
  # Their many lines of progress go to a file in build/asan/fuzz/; a finding
  # prints the tail. A finding is kept in build/asan/fuzz/findings/ to be
  # minimised (-minimize_crash=1) and added to the corpus with its fix.
  fuzz_dir="$root/build/asan/fuzz"
  mkdir -p "$fuzz_dir/findings"
  fuzz_one() {  # target seconds max_len corpus
    local inputs rc=0
    inputs=$(mktemp -d)
    ASAN_OPTIONS=detect_leaks=1 nice -n 15 "$root/build/asan/bin/$1" -seed=1 -max_total_time="$2" -max_len="$3" \
      -rss_limit_mb=512 -timeout=5 -artifact_prefix="$fuzz_dir/findings/" "$inputs" "$4" \
      >"$fuzz_dir/$1.log" 2>&1 || rc=$?
    rm -rf "$inputs"
    if [ "$rc" != 0 ]; then
      tail -n 60 "$fuzz_dir/$1.log"
      return 1
    fi
    echo "$1: $(grep -c . "$fuzz_dir/$1.log") lines of progress, no finding"
  }
  fuzz_one pdf_reader_fuzz 45 65536 "$root/tests/bill/corpus" &
  pdf_fuzz=$!
  background+=("$pdf_fuzz")
  fuzz_rc=0
  fuzz_one update_json_fuzz 15 16384 "$root/tests/app/update/corpus" || fuzz_rc=1
  wait "$pdf_fuzz" || fuzz_rc=1
  unset 'background[${#background[@]}-1]'
  [ "$fuzz_rc" = 0 ] || exit 1
  phase_done "fuzzing"
fi

if [ -n "$package_pid" ]; then
  package_rc=0
  wait "$package_pid" || package_rc=$?
  background=(${e2e_pid:+"$e2e_pid"} ${plain_pid:+"$plain_pid"})
  cat "$package_log"
  echo "== package build and checks took $((SECONDS - package_start)) s, beside the phases above"
  phase_done "waiting for the package checks"
  [ "$package_rc" = 0 ] || { echo "package checks failed (exit $package_rc)"; exit "$package_rc"; }
fi

# The tests that depend on the machine's ASan build are run by ctest from here.
cd "$root/build/asan"
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4

# The end of the end-to-end pass is its longest tests waiting on the clients'
# timers, which leaves most of a two-core machine idle for minutes. The unit
# and integration tests (labels unit and integration: no windows; real files,
# local servers and timers with margins of seconds) fill that time, at the
# lower priority of the phases above so that the clients' timers keep their
# pace; with the unit tests alone the cores idled for the pass's last minute.
# What they have not done when the pass ends they finish alone. The window
# tests and the rest wait for both.
unit_pid=""
if [ -n "$e2e_pid" ] && kill -0 "$e2e_pid" 2>/dev/null; then
  unit_log="$root/build/asan/unit-pass.log"
  unit_start=$SECONDS
  start_beside "$unit_log" "unit and integration tests started beside the end-to-end pass" \
    nice -n 15 ctest --output-on-failure --timeout 900 -j "$jobs" --repeat until-pass:2 -L "^(unit|integration)$"
  unit_pid=$started_pid
fi

if [ -n "$e2e_pid" ]; then
  # The rest of the tests run alone: many of them drive real windows and timers.
  e2e_rc=0
  wait "$e2e_pid" || e2e_rc=$?
  background=(${unit_pid:+"$unit_pid"} ${plain_pid:+"$plain_pid"})
  cat "$e2e_log"
  symbolize_reports "$e2e_log"
  echo "== end-to-end pass took $((SECONDS - e2e_start)) s, beside the phases above"
  phase_done "waiting for the end-to-end pass"
  [ "$e2e_rc" = 0 ] || { echo "end-to-end pass failed (exit $e2e_rc)"; exit "$e2e_rc"; }
fi

# A test that fails gets one more run, as in the end-to-end pass: window and
# timer tests can miss a margin on a machine loaded by other runs; a test that
# fails twice fails the run. Most of these tests wait on timers, windows and
# local servers more than they compute: at least four run at once, so that a
# two-core machine keeps its cores busy while they wait (two at a time took
# 25 minutes there).
rest_labels=e2e
if [ -n "$unit_pid" ]; then
  unit_rc=0
  wait "$unit_pid" || unit_rc=$?
  background=(${plain_pid:+"$plain_pid"})
  cat "$unit_log"
  symbolize_reports "$unit_log"
  echo "== unit and integration tests took $((SECONDS - unit_start)) s, beside the end-to-end pass and after it"
  phase_done "waiting for the unit and integration tests"
  [ "$unit_rc" = 0 ] || { echo "unit and integration tests failed (exit $unit_rc)"; exit "$unit_rc"; }
  rest_labels="^(e2e|unit|integration)$"
fi
tests_log="$root/build/asan/main-pass.log"
tests_rc=0
ctest --output-on-failure --timeout 900 -j "$jobs" --repeat until-pass:2 -LE "$rest_labels" "$@" 2>&1 | tee "$tests_log" || tests_rc=$?
symbolize_reports "$tests_log"
[ "$tests_rc" = 0 ] || exit "$tests_rc"
phase_done "tests"

if [ -n "$plain_pid" ]; then
  plain_rc=0
  wait "$plain_pid" || plain_rc=$?
  background=()
  tail -n 40 "$plain_log"
  echo "== plain build took $((SECONDS - plain_start)) s, beside the phases above"
  phase_done "waiting for the plain build"
  [ "$plain_rc" = 0 ] || { echo "plain build failed (exit $plain_rc)"; exit "$plain_rc"; }
fi
