#!/bin/sh
# The Debian package as an administrator gets it: built with CPack from the
# build directory, its control fields read, unpacked into a temporary root
# and its programs run from there.
# Usage: debian_package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2

. "$(dirname "$0")/common.sh"
skip_without cpack dpkg-deb dpkg-shlibdeps file gzip
make_work_dir package

# -B keeps CPack's staging area and the package out of the build directory,
# so that the release and sanitizer builds, or a concurrent `make package`,
# never share one.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack failed"
fi
set -- "$work"/out/quelmarin_"$version"_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one quelmarin_${version}_*.deb, found: $*"
deb=$1

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quelmarin ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
field Maintainer | grep -q '^[^<]\+ <[^@>]\+@[^>]\+>$' || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
echo "Depends: $depends"
echo "$depends" | grep -q '\blibxml2\b' || fail "Depends lacks libxml2"
echo "$depends" | grep -q '\blibc6\b' || fail "Depends lacks libc6"

# Everything lies below /usr: no stray absolute install path.
dpkg-deb --contents "$deb" >"$work/contents"
if awk '{ print $6 }' "$work/contents" | grep -v '^\./$' | grep -v '^\./usr/'; then
    fail "files outside /usr"
fi
if awk '{ print $2 }' "$work/contents" | grep -v '^root/root$'; then
    fail "files not owned by root"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/sbin/quelmarin usr/bin/quelmarin-gateway; do
    [ -x "$root/$file" ] || fail "$file missing or not executable"
done
for file in usr/share/doc/quelmarin/README.md \
    usr/share/doc/quelmarin/examples/quelmarin.service \
    usr/share/doc/quelmarin/examples/quelmarin.default \
    usr/share/doc/quelmarin/examples/quelmarin.logrotate; do
    [ -s "$root/$file" ] || fail "$file missing or empty"
done
page=$root/usr/share/man/man8/quelmarin.8.gz
gzip -t "$page" || fail "manual page is not a valid gzip file"
gzip -dc "$page" | grep -q '^\.TH QUELMARIN 8 ' || fail "manual page lacks its .TH line"

out=$("$root/usr/sbin/quelmarin" --version) || fail "quelmarin --version exited with $?"
[ "$out" = "quelmarin $version" ] || fail "quelmarin --version printed '$out'"

"$root/usr/sbin/quelmarin" --help >"$work/help" 2>"$work/help.err" || fail "quelmarin --help exited with $?"
[ ! -s "$work/help.err" ] || fail "quelmarin --help wrote to standard error: $(cat "$work/help.err")"
head -n 1 "$work/help" | grep -q "^Usage: .*quelmarin -n name -r input-dir -o output-dir \[options\]$" ||
    fail "quelmarin --help begins '$(head -n 1 "$work/help")'"
for option in -n -r -o -g -l -t --version; do
    grep -q "^  $option " "$work/help" || fail "quelmarin --help does not describe $option"
done

"$root/usr/bin/quelmarin-gateway" --help >"$work/gateway-help" || fail "quelmarin-gateway --help exited with $?"
grep -q '^Usage: ' "$work/gateway-help" || fail "quelmarin-gateway --help printed no usage"

echo "OK: $(basename "$deb")"
