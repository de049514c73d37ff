#!/usr/bin/env bash
# Builds the Debian package, build/release/package/vantoro_<version>_amd64.deb,
# from the hardened release build of the program and its crypto library only
# (scripts/build.sh release, compiler cache, build folder build/release), and
# checks it (scripts/package_check.py: control data, layout and modes,
# hardening, desktop files, metainfo, icons, file type, licence, manual page,
# lintian, an install into a private root and its removal, the installed
# program's runs). With a test build's vantoro_e2e (build/asan, or
# VANTORO_E2E=path) the installed program also runs against the provider
# stand-in with its account. Extra arguments go to the checks (--keep).
# Installs what is missing first (Debian packages), as run.sh and test.sh do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
start=$SECONDS
bash "$root/scripts/install-deps.sh"
VANTORO_TARGETS="vantoro kelvox vantoro_desktop_files" bash "$root/scripts/build.sh" release
echo "== package: release build of the program and its library: $((SECONDS - start)) s"
rm -rf "$build/package"
if ! (cd "$build" && cpack --config CPackConfig.cmake >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log"
  exit 1
fi
debs=("$build"/package/vantoro_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package: expected one .deb in $build/package" >&2; exit 1; }
echo "== package: ${debs[0]}"
e2e=${VANTORO_E2E:-$root/build/asan/bin/vantoro_e2e}
checks=(--deb "${debs[0]}")
[ -x "$e2e" ] && checks+=(--e2e "$e2e")
/usr/bin/python3 "$root/scripts/package_check.py" "${checks[@]}" "$@"
echo "== package: built and checked in $((SECONDS - start)) s"
