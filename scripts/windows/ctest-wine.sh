#!/usr/bin/env bash
# Runs CTest in the Windows build directory $1, every test program under
# Wine (the toolchain makes wine64 CTest's cross-compiling emulator). The
# Wine prefix lives in the build directory; one persistent wineserver and a
# warm-up boot make each test start in a fraction of a second instead of
# seconds, and keep the first test from hanging while the prefix is made.
# Further arguments go to CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build-windows}")"
shift || true

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

cd "$build_dir"
ctest --output-on-failure "$@"
