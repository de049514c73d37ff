#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh [release|asan|tsan|plain] [extra cmake args]
# The asan flavour also builds the fuzz targets (libFuzzer). The plain flavour
# is g++'s Debug build with every file compiled and nothing linked, in a folder
# of its own (build/plain): scripts/test.sh compiles it so that g++ compiles
# every file, the tests and benchmarks too, without a warning.
# VANTORO_TARGETS="test_core test_app" limits a build to those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
  # The build that is shipped (scripts/package.sh packs its program and
  # library) and measured: Debian's hardening flags (fortify, stack
  # protector, relro and now; the compiler makes position-independent
  # programs by default), no crash points. The prefix maps are left out:
  # they name the checkout, which would keep another clone from the
  # compiler cache. Line tables only (-g1, after Debian's -g): the package
  # is stripped and a profile names file and line; the build is a quarter
  # cheaper.
  release)
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORO_CRASH_POINTS=OFF
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
    if command -v dpkg-buildflags >/dev/null 2>&1; then
      export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
      cppflags=$(dpkg-buildflags --get CPPFLAGS)
      args+=("-DCMAKE_C_FLAGS=$cppflags $(dpkg-buildflags --get CFLAGS)"
             "-DCMAKE_CXX_FLAGS=$cppflags $(dpkg-buildflags --get CXXFLAGS)"
             "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
             "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
    fi ;;
  # g++'s Debug build, without debug information (nothing of it is linked or
  # run): every file compiled once more, by the other compiler than the
  # sanitizer builds', with warnings as errors. Unoptimized, so the tests and
  # benchmarks cost it about half the processor time the release build's flags
  # took (1,275 against 830 CPU seconds from an empty cache on two cores, the
  # program's files included), and it needs no other build first. The
  # optimizer's own warnings are raised on the program's files by the release
  # build, which stops at a warning too.
  plain)   args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
                 -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0) ;;
  # The sanitizer builds keep line tables only (-g1): their reports and
  # backtraces name file and line, and the build takes about half the time.
  # Both sanitizer builds are compiled by clang. g++ makes every
  # undefined-behaviour check's data an instrumented global of its own (33 MB
  # of writable data in a test program, each item registered as the program
  # starts and scanned by the leak check as it ends), which cost each test
  # process more than its test; with clang a test program's start and end take
  # a third less and the build half the time. The thread sanitizer build too
  # takes clang little more than half the processor time g++ takes (346
  # against 611 CPU seconds from an empty cache), its tests a fifth less. The
  # shipped build stays with g++, so both compilers compile all the code.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVANTORO_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVANTORO_TSAN=ON -DVANTORO_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# Every flavour stops at a warning and builds the tests and the benchmarks
# (a flavour's own arguments above, and the extra ones, come after and win).
args=(-DVANTORO_WERROR=ON -DBUILD_TESTING=ON -DVANTORO_BUILD_BENCH=ON "${args[@]}")
build="$root/build/$flavour"
# The compiler cache, when it is installed: paths below the checkout are
# rewritten relative to it, so a fresh clone in another folder (CI) reuses
# what the last build stored. The working folder stays out of the hash; the
# debug information then names the folder of the build that first compiled it.
if command -v ccache >/dev/null 2>&1 && [ "${VANTORO_NO_CCACHE:-0}" != 1 ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  args+=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
# As many jobs as processors, or CMAKE_BUILD_PARALLEL_LEVEL when it is set
# (the -j given here would otherwise win over it) on a machine shared with
# other work.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# VANTORO_TARGETS="a b" builds only those targets (and what they need).
targets=()
for t in ${VANTORO_TARGETS:-}; do targets+=(--target "$t"); done
cmake -S "$root" -B "$build" -G Ninja "${args[@]}" "$@" >/dev/null
if [ "$flavour" = release ]; then
  # The program, the crypto library it loads and the benchmarks (or only
  # VANTORO_TARGETS); the tests are built by the test command.
  if [ ${#targets[@]} -eq 0 ]; then
    targets=(--target vantoro --target kelvox)
    if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^benchmarks:'; then targets+=(--target benchmarks); fi
  fi
  cmake --build "$build" -j "$jobs" "${targets[@]}"
elif [ "$flavour" = plain ] && [ ${#targets[@]} -eq 0 ]; then
  # Every file compiled (with what it needs generated), nothing linked: the
  # programs are linked by the other builds.
  objects=$(ninja -C "$build" -t targets all | sed -n 's|^\([^:]*\.o\): .*|\1|p')
  ninja -C "$build" -j "$jobs" $objects
else
  cmake --build "$build" -j "$jobs" "${targets[@]}"
  # A whole sanitizer build leaves the benchmark programs unlinked (they
  # measure the release build, bench/CMakeLists.txt) but compiles their files.
  if [ ${#targets[@]} -eq 0 ]; then
    bench_objects=$(ninja -C "$build" -t targets all | sed -n 's|^\(bench/CMakeFiles/bench_[^:]*\.o\): .*|\1|p')
    [ -z "$bench_objects" ] || ninja -C "$build" -j "$jobs" $bench_objects
  fi
fi
