#!/usr/bin/env bash
# Packs the Windows programs of build directory $1:
#   $1/quelmarin-<version>-win64.zip  the programs, the README and docs\windows.md
#                                     (CR LF line ends), and the examples
#   $1/quelmarin-<version>-x64.msi    the installer (packaging/windows/quelmarin.wxs,
#                                     built by build-msi.sh), with its custom
#                                     action DLL quelmarin-msi.dll
# The programs and the installer are signed with osslsigncode when
# QUELMARIN_SIGN_CERT and QUELMARIN_SIGN_KEY name the chain's certificate and
# key (PEM; QUELMARIN_SIGN_PASS_FILE for a key's password); with
# QUELMARIN_SIGN_TEST=1 a throwaway certificate made here signs them, to show
# the step works (Windows does not trust it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build-windows}")"

version="$(sed -n 's/^project(quelmarin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
name="quelmarin-${version}-win64"
stage="$build_dir/package/$name"
rm -rf "$build_dir/package"
mkdir -p "$stage/docs"

# Text for Notepad: CR LF line ends.
crlf() { sed 's/\r*$/\r/' "$1" > "$2"; }

cp "$build_dir/quelmarin.exe" "$build_dir/quelmarin-gateway.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage"/*.exe
crlf "$root/README.md" "$stage/README.md"
crlf "$root/docs/windows.md" "$stage/docs/windows.md"
# The examples, less the Linux service files (systemd unit, its settings,
# logrotate), which mean nothing on Windows.
if [ -d "$root/examples" ]; then
  mkdir -p "$stage/examples"
  find "$root/examples" -mindepth 1 -maxdepth 1 \
    ! -name '*.service' ! -name '*.logrotate' ! -name '*.default' \
    -exec cp -r {} "$stage/examples/" \;
fi

# Signing: each file is signed into a new one, which then replaces it.
sign() {
  local file="$1"
  [ -n "${sign_cert:-}" ] || return 0
  local pass=()
  [ -n "${QUELMARIN_SIGN_PASS_FILE:-}" ] && pass=(-readpass "$QUELMARIN_SIGN_PASS_FILE")
  osslsigncode sign -certs "$sign_cert" -key "$sign_key" "${pass[@]}" \
    -n "Quelmarin" -h sha256 -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
  osslsigncode verify -CAfile "$sign_cert" -in "$file" >/dev/null 2>&1 ||
    osslsigncode extract-signature -in "$file" -out /dev/null >/dev/null
  echo "signed: $file"
}
sign_cert="${QUELMARIN_SIGN_CERT:-}"
sign_key="${QUELMARIN_SIGN_KEY:-}"
if [ -z "$sign_cert" ] && [ "${QUELMARIN_SIGN_TEST:-0}" = 1 ]; then
  testdir="$build_dir/package/test-certificate"
  mkdir -p "$testdir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quelmarin test signing" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout "$testdir/key.pem" -out "$testdir/cert.pem" 2>/dev/null
  sign_cert="$testdir/cert.pem"
  sign_key="$testdir/key.pem"
fi
for exe in "$stage"/*.exe; do
  sign "$exe"
done

rm -f "$build_dir/$name.zip"
(cd "$build_dir/package" && zip -qr -X "$build_dir/$name.zip" "$name")
echo "$build_dir/$name.zip"

# The installer, from the same programs; its text files under .txt names.
msi_stage="$build_dir/package/msi"
mkdir -p "$msi_stage"
cp "$stage"/*.exe "$msi_stage/"
cp "$build_dir/quelmarin-msi.dll" "$msi_stage/"
x86_64-w64-mingw32-strip "$msi_stage/quelmarin-msi.dll"
sign "$msi_stage/quelmarin-msi.dll"
cp "$stage/README.md" "$msi_stage/README.txt"
cp "$stage/docs/windows.md" "$msi_stage/windows.txt"
msi="$build_dir/quelmarin-${version}-x64.msi"
"$root/scripts/windows/build-msi.sh" "$msi_stage" "$version" "$msi"
sign "$msi"
echo "$msi"
