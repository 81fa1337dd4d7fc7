#!/usr/bin/env bash
# Cross-builds the client, the gateway simulator and the tests for 64-bit
# Windows into $1 (default build-windows): installs the tools, builds
# libxml2 once, then configures and builds with the mingw toolchain.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build-windows}")"
jobs="${JOBS:-2}"

"$root/scripts/windows/install-deps.sh"
JOBS="$jobs" "$root/scripts/windows/build-libxml2.sh" "$build_dir"

config="$(compgen -G "$build_dir/deps/libxml2/lib/cmake/libxml2*" | head -n 1)"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DLibXml2_DIR="$config"
fi
cmake --build "$build_dir" -j "$jobs"
