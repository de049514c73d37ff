#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. Arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the program and the crypto library it loads; tests and benchmarks are not needed to run it.
cmake --build "$build" -j "$(nproc)" --target vantoro kelvox

# Without an account (no settings file), or when an earlier run set one up this
# way: the local provider stand-in plays the provider, with the demo account and
# the box "Demo" (scripts/newcomer.py). --two adds a second client that shares it.
two=""
args=()
for a in "$@"; do
  if [ "$a" = "--two" ]; then two="--two"; else args+=("$a"); fi
done
if [ ! -e "${HOME}/.vantix/vantoro/vantoro.ini" ] || [ -d "${HOME}/.vantix/vantoro-standin" ] || [ -n "$two" ]; then
  # The set-up actions come from the end-to-end test program.
  cmake --build "$build" -j "$(nproc)" --target vantoro_e2e
  exec /usr/bin/python3 "$root/scripts/newcomer.py" --build "$build" $two -- "${args[@]}"
fi
log="${HOME}/.vantix/vantoro/error.log.txt"
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "-l" ]; then
    j=$((i + 1))
    log="${!j:-$log}"
  elif [[ "${!i}" == -l?* ]]; then
    log="${!i#-l}"
  fi
done
echo "run.sh: starting $build/bin/vantoro; log: $log"
echo "run.sh: stop it with Ctrl-C here, or: kill \$(pgrep -n -x vantoro)  (SIGTERM ends it cleanly)"
exec "$build/bin/vantoro" "$@"
