#!/bin/sh
# The Debian package as an administrator gets it: built with CPack from the
# build directory, its control fields, conffiles and maintainer scripts read,
# checked by lintian, unpacked into a temporary root and its programs run
# from there.
# Usage: debian_package_test.sh BUILD_DIR VERSION CHANGELOG [hardened|not-hardened]
set -eu
build=$1
version=$2
changelog=$3
hardened=${4:-hardened}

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
# The changelog's latest entry names the package's version: upstream, a
# dash, the Debian revision.
debian_version=$(sed -n '1s/^quelmarin (\([^)]*\)) .*/\1/p' "$changelog")
case $debian_version in
"$version"-[0-9]*) ;;
*) fail "the changelog's latest entry is '$debian_version', not $version-<revision>" ;;
esac
set -- "$work"/out/quelmarin_"$debian_version"_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one quelmarin_${debian_version}_*.deb, found: $*"
deb=$1

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quelmarin ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$debian_version" ] || fail "Version is '$(field Version)', not $debian_version"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
field Maintainer | grep -q '^[^<]\+ <[^@>]\+@[^>]\+>$' || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
echo "Depends: $depends"
echo "$depends" | grep -q '\blibxml2\b' || fail "Depends lacks libxml2"
echo "$depends" | grep -q '\blibc6\b' || fail "Depends lacks libc6"
echo "$depends" | grep -q '\badduser\b' || fail "Depends lacks adduser, which postinst uses"

# Everything lies below /usr but the service units (the metrics timer's
# and node_exporter's drop-in among them) and their generator, the two
# conffiles and the directory of the instances' settings.
dpkg-deb --contents "$deb" >"$work/contents"
if awk '{ print $6 }' "$work/contents" | grep -v '^\./$' | grep -v '^\./usr/' |
    grep -v -x -e './etc/' -e './etc/default/' -e './etc/logrotate.d/' -e './lib/' \
        -e './lib/systemd/' -e './lib/systemd/system/' -e './etc/default/quelmarin' \
        -e './etc/logrotate.d/quelmarin' -e './lib/systemd/system/quelmarin.service' \
        -e './lib/systemd/system/quelmarin@.service' -e './etc/quelmarin/' \
        -e './lib/systemd/system/quelmarin-metrics.service' \
        -e './lib/systemd/system/quelmarin-metrics.timer' \
        -e './lib/systemd/system/prometheus-node-exporter.service.d/' \
        -e './lib/systemd/system/prometheus-node-exporter.service.d/quelmarin.conf' \
        -e './lib/systemd/system-generators/' -e './lib/systemd/system-generators/quelmarin-generator'; then
    fail "files outside /usr besides the units, their generator and the settings"
fi
if awk '{ print $2 }' "$work/contents" | grep -v '^root/root$'; then
    fail "files not owned by root"
fi

control=$work/control
dpkg-deb -e "$deb" "$control"
printf '/etc/default/quelmarin\n/etc/logrotate.d/quelmarin\n' >"$work/conffiles.expected"
cmp -s "$control/conffiles" "$work/conffiles.expected" || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$script is not mode 755"
    sh -n "$control/$script" || fail "$script is not valid sh"
done
grep -q 'adduser --system' "$control/postinst" || fail "postinst makes no system user"
grep -q 'quelmarin:adm 2750 /var/log/quelmarin' "$control/postinst" ||
    fail "postinst does not give the log directory to quelmarin:adm"
grep -q 'enable' "$control/postinst" && fail "postinst enables the service"
grep -q 'purge' "$control/postrm" || fail "postrm does nothing on purge"

if command -v lintian >/dev/null 2>&1; then
    # Errors and warnings fail the test, but those the package overrides,
    # each with its reason (packaging/debian/lintian-overrides).
    lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 ||
        fail "lintian: $(cat "$work/lintian.out")"
    cat "$work/lintian.out"
else
    echo "NOTE: lintian is not installed (make deps installs it); not run"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/sbin/quelmarin usr/bin/quelmarin-gateway lib/systemd/system-generators/quelmarin-generator; do
    [ -x "$root/$file" ] || fail "$file missing or not executable"
done
for file in usr/share/doc/quelmarin/README.md usr/share/doc/quelmarin/copyright \
    usr/share/doc/quelmarin/requests.md \
    usr/share/doc/quelmarin/examples/request.xml lib/systemd/system/quelmarin.service \
    etc/default/quelmarin etc/logrotate.d/quelmarin; do
    [ -s "$root/$file" ] || fail "$file missing or empty"
done
gzip -dc "$root/usr/share/doc/quelmarin/changelog.Debian.gz" | cmp -s - "$changelog" ||
    fail "changelog.Debian.gz is not the package's changelog"
grep -q -- '--workdir /var/lib/quelmarin' "$root/lib/systemd/system/quelmarin.service" ||
    fail "the unit does not name its working directory"
for page in man8/quelmarin.8 man1/quelmarin-gateway.1; do
    gzip -t "$root/usr/share/man/$page.gz" || fail "$page is not a valid gzip file"
    gzip -dc "$root/usr/share/man/$page.gz" | grep -q '^\.TH QUELMARIN' || fail "$page lacks its .TH line"
done
# The installed README speaks of the installed programs, not of the build.
if grep -n -e 'build/' -e '\bmake\b' -e 'cmake' "$root/usr/share/doc/quelmarin/README.md"; then
    fail "the installed README names build commands"
fi
grep -q '^    quelmarin --status ' "$root/usr/share/doc/quelmarin/README.md" ||
    fail "the installed README does not show --status"

# Built as Debian builds its own packages. Control-flow protection is not
# asked: Debian's C library start-up files lack it, so no program linked
# here carries its note.
if [ "$hardened" != hardened ]; then
    echo "NOTE: a sanitizer or debug build, not hardened as the shipped one; hardening-check not run"
elif command -v hardening-check >/dev/null 2>&1; then
    hardening-check --nocfprotection "$root/usr/sbin/quelmarin" "$root/usr/bin/quelmarin-gateway" \
        >"$work/hardening.out" 2>&1 || fail "hardening-check: $(cat "$work/hardening.out")"
    cat "$work/hardening.out"
else
    echo "NOTE: hardening-check is not installed (make deps installs devscripts); not run"
fi

# The template unit: one working directory, spool and log per instance, and
# the retention of the request copies.
grep -q -- '--workdir /var/lib/quelmarin/%i -b /var/lib/quelmarin/%i/backups ' \
    "$root/lib/systemd/system/quelmarin@.service" || fail "the template unit shares a working directory"
grep -qx 'EnvironmentFile=-/etc/quelmarin/%i.conf' "$root/lib/systemd/system/quelmarin@.service" ||
    fail "the template unit does not read /etc/quelmarin/NAME.conf"
# An instance's state and copies are its client's alone; the single client
# keeps the layout its application reads through the group quelmarin.
grep -qx 'StateDirectoryMode=0700' "$root/lib/systemd/system/quelmarin@.service" ||
    fail "an instance's working directory is open to a group"
grep -qx 'StateDirectoryMode=0750' "$root/lib/systemd/system/quelmarin.service" ||
    fail "quelmarin.service's working directory changed its mode"
cmp -s "$root/usr/share/doc/quelmarin/requests.md" "$(dirname "$0")/../../docs/requests.md" ||
    fail "the shipped requests.md is not docs/requests.md"
for unit in quelmarin.service quelmarin@.service; do
    grep -q '^ExecCondition=+/usr/libexec/quelmarin/quelmarin-configured ' "$root/lib/systemd/system/$unit" ||
        fail "$unit starts without checking its settings"
done
grep -qx 'QUELMARIN_GATEWAY=' "$root/etc/default/quelmarin" || fail "the shipped settings name a gateway"
grep -qx 'QUELMARIN_GATEWAY=' "$root/usr/share/doc/quelmarin/examples/quelmarin-instance.conf" ||
    fail "the example instance settings name a gateway"
grep -q '^e /var/lib/quelmarin/\*/backups - - - m:90d$' "$root/usr/lib/tmpfiles.d/quelmarin.conf" ||
    fail "no retention of the instances' copies"
[ -s "$root/usr/share/lintian/overrides/quelmarin" ] || fail "no lintian overrides"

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
