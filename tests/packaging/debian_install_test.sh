#!/bin/sh
# The Debian package installed, run, removed and purged in a throwaway root:
# a private mount namespace where / is overlaid with a scratch file system,
# so that nothing the package or its scripts do reaches the host. There is
# no systemd in it: the client runs from the installed unit's command line
# and settings, as the unit's user, against the gateway simulator.
# Usage: debian_install_test.sh BUILD_DIR
#        debian_install_test.sh --inside DEB WORK   (run by the first form)
set -eu
. "$(dirname "$0")/common.sh"

if [ "${1:-}" != --inside ]; then
    build=$1
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: installing the package into a throwaway root needs root"
        exit 77
    fi
    skip_without cpack unshare chroot mount dpkg setpriv
    make_work_dir install
    if ! unshare -m --propagation private sh -c \
        "mount -t tmpfs tmpfs '$work' && mkdir '$work/u' '$work/w' '$work/m' &&
         mount -t overlay overlay -o 'lowerdir=/,upperdir=$work/u,workdir=$work/w' '$work/m'" \
        >"$work/probe.out" 2>&1; then
        echo "SKIP: no overlay of / in a private mount namespace here: $(cat "$work/probe.out")"
        exit 77
    fi
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/cpack.log")"
    set -- "$work"/out/quelmarin_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, found: $*"
    mkdir "$work/root"
    unshare -m --propagation private sh "$0" --inside "$1" "$work/root"
    exit $?
fi

# Inside the private mount namespace from here on.
deb=$2
base=$3
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
# A /run without systemd's socket: the scripts must not reach the host's
# service manager.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/quelmarin.deb"
# man-db's trigger rebuilds the whole index on every install: not needed here.
rm -f "$root/var/lib/man-db/auto-update"

in_root() { chroot "$root" "$@"; }
gateway_pid=
client_pid=
stop_all() {
    for pid in $client_pid $gateway_pid; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    client_pid=
    gateway_pid=
}
trap stop_all EXIT

mode_of() { in_root stat -c '%U:%G %a' "$1"; }
expect_mode() {
    [ "$(mode_of "$1")" = "$2" ] || fail "$1 is $(mode_of "$1"), not $2"
}

in_root dpkg -i /tmp/quelmarin.deb >"$base/install.out" 2>&1 ||
    fail "dpkg -i: $(cat "$base/install.out")"
in_root getent passwd quelmarin | grep -q ':/var/lib/quelmarin:/usr/sbin/nologin$' ||
    fail "no system user quelmarin: $(in_root getent passwd quelmarin || true)"
expect_mode /var/lib/quelmarin "quelmarin:quelmarin 750"
expect_mode /var/spool/quelmarin/in "quelmarin:quelmarin 2770"
expect_mode /var/spool/quelmarin/out "quelmarin:quelmarin 2770"
expect_mode /var/log/quelmarin "quelmarin:adm 2750"
[ -f "$root/lib/systemd/system/quelmarin.service" ] || fail "no unit in /lib/systemd/system"
if [ -n "$(find "$root/etc/systemd" -name 'quelmarin*' 2>/dev/null)" ]; then
    fail "the unit was enabled: $(find "$root/etc/systemd" -name 'quelmarin*')"
fi

# The simulator, and the settings pointed at it.
in_root quelmarin-gateway --port 0 --port-file /tmp/port >"$base/gateway.out" 2>&1 &
gateway_pid=$!
wait_for 20 test -s "$root/tmp/port" || fail "the simulator did not start"
port=$(cat "$root/tmp/port")
sed -i -e "s|^QUELMARIN_NAME=.*|QUELMARIN_NAME=CLI1|" \
    -e "s|^QUELMARIN_GATEWAY=.*|QUELMARIN_GATEWAY=127.0.0.1:$port|" \
    -e "s|^QUELMARIN_OPTIONS=.*|QUELMARIN_OPTIONS=\"-t CAJA1 -w 2 -T 500 -i 127.0.0.1:$port\"|" \
    "$root/etc/default/quelmarin"
# The unit's command line as systemd expands it: ${NAME} one argument, $NAME
# split at blanks.
command=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/quelmarin.service" |
    sed 's/\${\([A-Z_]*\)}/"${\1}"/g')
printf 'set -a\n. /etc/default/quelmarin\nset +a\nexec %s\n' "$command" >"$root/tmp/service.sh"
in_root setpriv --reuid=quelmarin --regid=quelmarin --init-groups -- sh /tmp/service.sh >"$base/client.out" 2>&1 &
client_pid=$!
log=$root/var/log/quelmarin/quelmarin.log
wait_for 20 contains "$log" "Quelmarin_Process" || fail "the client did not start: $(cat "$base/client.out")"

cp "$root/usr/share/doc/quelmarin/examples/request.xml" "$root/var/spool/quelmarin/in/r.tmp"
mv "$root/var/spool/quelmarin/in/r.tmp" "$root/var/spool/quelmarin/in/r.xml"
wait_for 30 contains "$root/var/spool/quelmarin/out/r.xml" "GW0000000001" ||
    fail "no answer from the simulator in out/r.xml: $(tail -20 "$log")"
expect_mode /var/log/quelmarin/quelmarin.log "quelmarin:adm 640"
in_root quelmarin --status --workdir /var/lib/quelmarin -r /var/spool/quelmarin/in >"$base/status.out" ||
    fail "--status exited with $?: $(cat "$base/status.out")"
grep -q '^Numbering: none given yet$' "$base/status.out" || fail "status: $(cat "$base/status.out")"

: >"$root/var/spool/quelmarin/in/QUELMARINSTOP.tmp"
wait_for 20 sh -c "! kill -0 $client_pid 2>/dev/null" || fail "the client did not stop"
wait "$client_pid" || fail "the client exited with $?"
client_pid=

in_root dpkg -r quelmarin >"$base/remove.out" 2>&1 || fail "dpkg -r: $(cat "$base/remove.out")"
[ ! -e "$root/usr/sbin/quelmarin" ] || fail "the client is still installed after removal"
for kept in /var/lib/quelmarin /var/spool/quelmarin/out/r.xml /var/log/quelmarin/quelmarin.log \
    /etc/default/quelmarin; do
    [ -e "$root$kept" ] || fail "$kept did not survive the removal"
done
in_root dpkg -P quelmarin >"$base/purge.out" 2>&1 || fail "dpkg -P: $(cat "$base/purge.out")"
for gone in /var/lib/quelmarin /var/spool/quelmarin /var/log/quelmarin /etc/default/quelmarin \
    /etc/logrotate.d/quelmarin; do
    [ ! -e "$root$gone" ] || fail "$gone is still there after the purge"
done
echo "OK"
