#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Extra arguments go to ctest (for example -L unit or -R Log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tools of the interop tests were installed above: their absence fails now.
export VANTORO_DEPS_INSTALLED=1
cd "$root/build/asan"
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"

# One minute of fuzzing the PDF reader from its seed corpus (the corpus replay
# and the seeded mutations ran above as tests). New inputs go to a scratch
# folder, never into the checked-in corpus. VANTORO_SKIP_FUZZ=1 leaves it out.
if [ "${VANTORO_SKIP_FUZZ:-0}" != 1 ]; then
  bash "$root/scripts/build.sh" fuzz
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # A finding is kept in build/fuzz/findings/ to be minimised (-minimize_crash=1)
  # and added to the corpus with its fix.
  mkdir -p "$root/build/fuzz/findings"
  ASAN_OPTIONS=detect_leaks=1 "$root/build/fuzz/bin/pdf_reader_fuzz" -seed=1 -max_total_time=60 -max_len=65536 \
    -rss_limit_mb=512 -timeout=5 -artifact_prefix="$root/build/fuzz/findings/" "$scratch" "$root/tests/bill/corpus"
fi
