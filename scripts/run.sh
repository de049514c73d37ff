#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. Arguments go to the
# program, except --two and -h/--help, which are run.sh's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
Usage: bash scripts/run.sh [--two] [PROGRAM OPTIONS]

Installs what is missing (Debian packages), builds the program and starts it.
Without an account of your own (no ~/.vantix/vantoro/vantoro.ini), the local
provider stand-in plays the provider: run.sh sets up its demo account and the
box "Demo", which the program keeps in sync in ~/vantoro/Demo. A line here
tells of each file sent or received and of each notice.

  --two       also start a second client (the stand-in's second account, without
              windows) that shares "Demo": a file saved in one folder appears in
              the other.
  -h, --help  this text.

Program options (the program's own usage: build/release/bin/vantoro -h):
  -l FILE     log to FILE at INFO
  -v          with -l: log at VERB (everything)

Stop it with Ctrl-C (or SIGTERM to run.sh, or by closing the terminal): the
program ends through its ordinary shutdown, then the second client and the
stand-in that run.sh started. Ended any other way (kill -9), run.sh still takes
everything it started with it.
EOF
}
for a in "$@"; do
  case "$a" in
    -h | --help) usage; exit 0 ;;
  esac
done

# One run at a time: a second one would build over the program that runs and
# start a second stand-in on the same state. The lock lives as long as this
# process and what it execs into (the file descriptor is inherited).
mkdir -p -m 700 "${HOME}/.vantix"
exec 9>"${HOME}/.vantix/run.lock"
if ! flock -n 9; then
  echo "run.sh: already running (another run.sh holds ${HOME}/.vantix/run.lock); stop it with Ctrl-C there first" >&2
  exit 1
fi

# Without an account (no settings file), or when an earlier run set one up this
# way: the local provider stand-in plays the provider, with the demo account and
# the box "Demo" (scripts/newcomer.py). --two adds a second client that shares it.
two=""
args=()
for a in "$@"; do
  if [ "$a" = "--two" ]; then two="--two"; else args+=("$a"); fi
done
newcomer=""
if [ ! -e "${HOME}/.vantix/vantoro/vantoro.ini" ] || [ -d "${HOME}/.vantix/vantoro-standin" ] || [ -n "$two" ]; then
  newcomer=1
fi

bash "$root/scripts/install-deps.sh"
if [ -n "${VANTORO_RUN_BUILD:-}" ]; then
  # An existing build (the tests use theirs): nothing is configured or built.
  build="$VANTORO_RUN_BUILD"
else
  # The release build that scripts/package.sh packs (build/release, with the
  # compiler cache): only the program and the crypto library it loads, and for
  # the stand-in's set-up the end-to-end test program, whose actions make the
  # demo box.
  build="$root/build/release"
  VANTORO_TARGETS="vantoro kelvox${newcomer:+ vantoro_e2e}" bash "$root/scripts/build.sh" release
fi

if [ -n "$newcomer" ]; then
  exec /usr/bin/python3 "$root/scripts/newcomer.py" --build "$build" $two -- "${args[@]}"
fi

log="${HOME}/.vantix/vantoro/error.log.txt (warnings and errors only; -l FILE logs more)"
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "-l" ]; then
    j=$((i + 1))
    log="${!j:-$log}"
  elif [[ "${!i}" == -l?* ]]; then
    log="${!i#-l}"
  fi
done
echo "run.sh: starting $build/bin/vantoro; log: $log"
echo "run.sh: stop it with Ctrl-C here (SIGTERM to run.sh, or closing the terminal, does the same); it ends through its ordinary shutdown"
# In the background so that a signal to run.sh alone reaches the program too;
# in a session of its own, so that the stop comes only from here (a closed
# terminal's SIGHUP would end it without its ordinary shutdown); and with
# SIGTERM as its parent-death signal, so that it ends through its ordinary
# shutdown however run.sh ends, kill -9 included. It starts with SIGINT and
# SIGTERM blocked (a blocked signal stays so through exec): one that comes
# while the program is still loading waits until its handlers are in place,
# which take it as any later stop.
setpriv --pdeathsig TERM -- setsid /usr/bin/python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
os.execv(sys.argv[1], sys.argv[1:])' "$build/bin/vantoro" "$@" 9>&- &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM HUP
rc=0
while :; do
  rc=0
  wait "$pid" || rc=$?
  kill -0 "$pid" 2>/dev/null || break
done
if [ "$rc" -ne 0 ]; then
  echo "run.sh: the program ended with exit status $rc" >&2
fi
exit "$rc"
