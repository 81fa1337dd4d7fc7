#!/usr/bin/env bash
# Packs the Windows programs of build directory $1 with the README and the
# examples into $1/quelmarin-<version>-win64.zip.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build-windows}")"

version="$(sed -n 's/^project(quelmarin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
name="quelmarin-${version}-win64"
stage="$build_dir/package/$name"
rm -rf "$build_dir/package"
mkdir -p "$stage"

cp "$build_dir/quelmarin.exe" "$stage/"
[ -f "$build_dir/quelmarin-gateway.exe" ] && cp "$build_dir/quelmarin-gateway.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage"/*.exe
cp "$root/README.md" "$stage/"
[ -f "$root/docs/windows.md" ] && cp "$root/docs/windows.md" "$stage/"
# The examples, less the Linux service files (systemd unit, its settings,
# logrotate), which mean nothing on Windows.
if [ -d "$root/examples" ]; then
  mkdir -p "$stage/examples"
  find "$root/examples" -mindepth 1 -maxdepth 1 \
    ! -name '*.service' ! -name '*.logrotate' ! -name '*.default' \
    -exec cp -r {} "$stage/examples/" \;
fi

rm -f "$build_dir/$name.zip"
(cd "$build_dir/package" && zip -qr -X "$build_dir/$name.zip" "$name")
echo "$build_dir/$name.zip"
