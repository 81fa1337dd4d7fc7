#!/usr/bin/env bash
# Builds a static libxml2 for Windows from Debian's source package, the same
# version the Linux build links against, and installs it under
# $1/deps/libxml2 (default build-windows). A second run finds the installed
# library and does nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build-windows}")"
jobs="${JOBS:-2}"
prefix="$build_dir/deps/libxml2"
work="$build_dir/deps/libxml2-src"

if compgen -G "$prefix/lib/cmake/libxml2*/libxml2-config.cmake" >/dev/null; then
  exit 0
fi

rm -rf "$work" "$prefix"
mkdir -p "$work"
(cd "$work" && apt-get source -qq libxml2 >/dev/null 2>&1 || apt-get source libxml2)
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libxml2-*' | head -n 1)"
[ -n "$src" ] || { echo "libxml2 source package not found in $work" >&2; exit 1; }

# Threads stay on (the library does not compile without them on Windows),
# but through Win32 threads: with pthread.h found it would need
# libwinpthread-1.dll at run time.
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DHAVE_PTHREAD_H=OFF \
  -DLIBXML2_WITH_ICONV=OFF \
  -DLIBXML2_WITH_ZLIB=OFF \
  -DLIBXML2_WITH_LZMA=OFF \
  -DLIBXML2_WITH_PYTHON=OFF \
  -DLIBXML2_WITH_PROGRAMS=OFF \
  -DLIBXML2_WITH_TESTS=OFF \
  -DLIBXML2_WITH_THREADS=ON >/dev/null
cmake --build "$work/build" -j "$jobs"
cmake --install "$work/build" >/dev/null
rm -rf "$work"
