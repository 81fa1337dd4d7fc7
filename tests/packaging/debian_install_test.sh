#!/bin/sh
# The Debian package installed, run, removed and purged in a throwaway root:
# private mount, PID and network namespaces where / is overlaid with a
# scratch file system, so that nothing the package or its scripts do reaches
# the host, no client of the host's (whose locks live in /dev/shm) is seen,
# and every process started here ends with the namespace. There is no
# systemd in it: the units are run as systemd runs them, from their own
# lines (the settings file, the start condition as root, the state
# directories, the command line as the unit's user), against the gateway
# simulator on the namespace's own loopback.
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
    skip_without cpack unshare chroot mount dpkg setpriv ip logrotate systemd-tmpfiles
    make_work_dir install
    if ! unshare -m -p -n --fork --propagation private sh -c \
        "mount -t tmpfs tmpfs '$work' && mkdir '$work/u' '$work/w' '$work/m' &&
         mount -t overlay overlay -o 'lowerdir=/,upperdir=$work/u,workdir=$work/w' '$work/m'" \
        >"$work/probe.out" 2>&1; then
        echo "SKIP: no overlay of / in private namespaces here: $(cat "$work/probe.out")"
        exit 77
    fi
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/cpack.log")"
    set -- "$work"/out/quelmarin_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, found: $*"
    mkdir "$work/root"
    # The script below is the namespace's first process: when it ends, the
    # kernel ends every process left in it.
    unshare -m -p -n --fork --propagation private sh "$0" --inside "$1" "$work/root"
    exit $?
fi

# Inside the private namespaces from here on.
deb=$2
base=$3
ip link set lo up
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
mount --rbind /dev "$root/dev"
# The clients' locks: this root's own, not the host's.
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t proc proc "$root/proc"
# A /run without systemd's socket: the scripts must not reach the host's
# service manager.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/quelmarin.deb"
# man-db's trigger rebuilds the whole index on every install: not needed here.
rm -f "$root/var/lib/man-db/auto-update"

in_root() { chroot "$root" "$@"; }
pids=
stop_all() {
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=
}
trap stop_all EXIT

mode_of() { in_root stat -c '%U:%G %a' "$1"; }
expect_mode() {
    [ "$(mode_of "$1")" = "$2" ] || fail "$1 is $(mode_of "$1"), not $2"
}
expect_in() {
    grep -q -- "$2" "$1" || fail "$(basename "$1") lacks '$2': $(cat "$1")"
}

# unit_line UNIT KEY INSTANCE: the unit's KEY= value, with %i and %n
# replaced, and ${NAME} quoted as systemd passes it (one argument) while
# $NAME is split at blanks.
unit_line() {
    unit_file=$root/lib/systemd/system/$1
    case $1 in *@.service) unit_name="quelmarin@$3.service" ;; *) unit_name=$1 ;; esac
    sed -n "s/^$2=//p" "$unit_file" |
        sed -e "s/%i/$3/g" -e "s/%n/$unit_name/g" -e 's/\${\([A-Z_]*\)}/"${\1}"/g'
}
# prepare_unit UNIT INSTANCE: /tmp/INSTANCE-condition.sh and
# /tmp/INSTANCE-start.sh, each with the unit's settings in the environment.
prepare_unit() {
    env_file=$(unit_line "$1" EnvironmentFile "$2")
    optional=${env_file%%[!-]*}
    env_file=${env_file#-}
    header="umask $(unit_line "$1" UMask "$2"); set -a"
    header="$header; if [ -e $env_file ] || [ -z '$optional' ]; then . $env_file; fi; set +a"
    printf '%s\nexec %s\n' "$header" "$(unit_line "$1" ExecCondition "$2" | sed 's/^+//')" \
        >"$root/tmp/$2-condition.sh"
    printf '%s\nexec %s\n' "$header" "$(unit_line "$1" ExecStart "$2")" >"$root/tmp/$2-start.sh"
    # As systemd makes them: owned by the unit's user, the mode given to
    # existing ones too.
    state_mode=$(unit_line "$1" StateDirectoryMode "$2")
    for dir in $(unit_line "$1" StateDirectory "$2"); do
        in_root install -d -o quelmarin -g quelmarin -m "$state_mode" "/var/lib/$dir"
        in_root chmod "$state_mode" "/var/lib/$dir"
    done
}
# start_unit UNIT INSTANCE: the condition, then the client in the
# background as the unit's user; its PID in $started.
start_unit() {
    prepare_unit "$1" "$2"
    in_root sh "/tmp/$2-condition.sh" >"$base/$2-condition.out" 2>&1 ||
        fail "$1 ($2) did not pass its start condition: $(cat "$base/$2-condition.out")"
    chroot "$root" setpriv --reuid=quelmarin --regid=quelmarin --init-groups -- \
        sh "/tmp/$2-start.sh" >"$base/$2-client.out" 2>&1 &
    started=$!
    pids="$pids $started"
}
# stop_client PID INPUT_DIR: the stop file, and the client's end.
stop_client() {
    : >"$root$2/QUELMARINSTOP.tmp"
    wait_for 20 sh -c "! kill -0 $1 2>/dev/null" || fail "the client $1 did not stop"
    wait "$1" || fail "the client $1 exited with $?"
}
drop_request() {
    cp "$root/usr/share/doc/quelmarin/examples/request.xml" "$root$1/$2.tmp"
    mv "$root$1/$2.tmp" "$root$1/$2"
}

in_root dpkg -i /tmp/quelmarin.deb >"$base/install.out" 2>&1 ||
    fail "dpkg -i: $(cat "$base/install.out")"
in_root getent passwd quelmarin | grep -q ':/var/lib/quelmarin:/usr/sbin/nologin$' ||
    fail "no system user quelmarin: $(in_root getent passwd quelmarin || true)"
expect_mode /var/lib/quelmarin "quelmarin:quelmarin 750"
expect_mode /var/spool/quelmarin/in "quelmarin:quelmarin 2770"
expect_mode /var/spool/quelmarin/out "quelmarin:quelmarin 2770"
expect_mode /var/log/quelmarin "quelmarin:adm 2750"
for file in /lib/systemd/system/quelmarin.service /lib/systemd/system/quelmarin@.service \
    /usr/lib/tmpfiles.d/quelmarin.conf /usr/libexec/quelmarin/quelmarin-configured; do
    [ -f "$root$file" ] || fail "$file was not installed"
done
[ -d "$root/etc/quelmarin" ] || fail "no /etc/quelmarin for the instances' settings"
if [ -n "$(find "$root/etc/systemd" -name 'quelmarin*' 2>/dev/null)" ]; then
    fail "the unit was enabled: $(find "$root/etc/systemd" -name 'quelmarin*')"
fi

# Untouched, nothing starts: the condition says what to set.
prepare_unit quelmarin.service default
status=0
in_root sh /tmp/default-condition.sh >"$base/refused.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the unconfigured quelmarin.service passed its condition ($status)"
expect_in "$base/refused.out" "quelmarin.service: not configured: set QUELMARIN_GATEWAY in /etc/default/quelmarin"
prepare_unit quelmarin@.service a
status=0
in_root sh /tmp/a-condition.sh >"$base/refused.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "quelmarin@a.service passed its condition without settings ($status)"
expect_in "$base/refused.out" "quelmarin@a.service: not configured: create /etc/quelmarin/a.conf"
prepare_unit quelmarin@.service out
status=0
in_root sh /tmp/out-condition.sh >"$base/refused.out" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "the instance name out was taken ($status)"
expect_in "$base/refused.out" "the instance name out is reserved"
# An instance --status cannot see never starts: a name with a dot is refused
# at start, saying why, however complete its settings.
sed -e "s|/NAME|/farm.centro|g" -e "s|^QUELMARIN_GATEWAY=.*|QUELMARIN_GATEWAY=127.0.0.1:1|" \
    "$root/usr/share/doc/quelmarin/examples/quelmarin-instance.conf" >"$root/etc/quelmarin/farm.centro.conf"
prepare_unit quelmarin@.service farm.centro
status=0
in_root sh /tmp/farm.centro-condition.sh >"$base/refused.out" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "quelmarin@farm.centro.service passed its condition ($status)"
expect_in "$base/refused.out" "^quelmarin@farm.centro.service: the instance name farm.centro cannot be used: an instance name is 1 to 22 letters, digits, _ or -"
[ ! -e "$root/var/spool/quelmarin/farm.centro" ] || fail "the refused instance made its directories"
! in_root getent group quelmarin-farm.centro >/dev/null || fail "the refused instance made its group"
status=0
in_root quelmarin --status --instance farm.centro >"$base/status.out" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "--status --instance farm.centro exited with $status: $(cat "$base/status.out")"
rm "$root/etc/quelmarin/farm.centro.conf"

# Two instances, a answered by the simulator until it goes, b by itself.
chroot "$root" quelmarin-gateway --port 0 --port-file /tmp/port >"$base/gateway.out" 2>&1 &
gateway_pid=$!
pids="$pids $gateway_pid"
wait_for 20 test -s "$root/tmp/port" || fail "the simulator did not start"
port=$(cat "$root/tmp/port")
for instance in a b; do
    case $instance in a) gateway=127.0.0.1:$port ;; b) gateway=127.0.0.1:1 ;; esac
    sed -e "s|/NAME|/$instance|g" -e "s|^QUELMARIN_NAME=.*|QUELMARIN_NAME=CLI$instance|" \
        -e "s|^QUELMARIN_GATEWAY=.*|QUELMARIN_GATEWAY=$gateway|" \
        -e "s|^QUELMARIN_OPTIONS=.*|QUELMARIN_OPTIONS=\"-t CAJA1 -w 2 -T 500 -i 127.0.0.1:1\"|" \
        "$root/usr/share/doc/quelmarin/examples/quelmarin-instance.conf" \
        >"$root/etc/quelmarin/$instance.conf"
done
# A directory written with a slash at the end, as administrators often do:
# made as any other, the client's to write in.
sed -i "s|^QUELMARIN_OUT=.*|&/|" "$root/etc/quelmarin/a.conf"
# b's input directory as an older package left it, for the group quelmarin
# that every instance shared, a request of the application's waiting there.
in_root install -d -m 0755 /var/spool/quelmarin/b
in_root install -d -o quelmarin -g quelmarin -m 2770 /var/spool/quelmarin/b/in
cp "$root/usr/share/doc/quelmarin/examples/request.xml" "$root/var/spool/quelmarin/b/in/old.tmp"
in_root chgrp quelmarin /var/spool/quelmarin/b/in/old.tmp
# Its application, in that shared group, keeps its access through b's own.
in_root useradd -M -U -G quelmarin farma-old
# The hand-over runs as root in a directory the pharmacy application writes
# in: a subdirectory of the application's swapped for a link to elsewhere
# while the walk is under way (here by the first chgrp, just before it
# runs) must not lead it to change a file outside.
in_root install -d -o quelmarin -g quelmarin -m 2770 /var/spool/quelmarin/b/in/sub
: >"$root/var/spool/quelmarin/b/in/sub/f"
in_root chgrp quelmarin /var/spool/quelmarin/b/in/sub/f
in_root install -d -m 0755 /srv/elsewhere
: >"$root/srv/elsewhere/f"
mkdir "$root/tmp/swap"
cat >"$root/tmp/swap/chgrp" <<'EOF'
#!/bin/sh
if [ ! -L /var/spool/quelmarin/b/in/sub ]; then
    (cd /var/spool/quelmarin/b/in && mv sub sub.old && ln -s /srv/elsewhere sub)
fi
exec /usr/bin/chgrp "$@"
EOF
chmod 0755 "$root/tmp/swap/chgrp"
prepare_unit quelmarin@.service b
in_root env PATH=/tmp/swap:/usr/sbin:/usr/bin:/sbin:/bin sh /tmp/b-condition.sh >"$base/swap.out" 2>&1 || true
[ -L "$root/var/spool/quelmarin/b/in/sub" ] || fail "the subdirectory was not swapped: $(cat "$base/swap.out")"
expect_mode /srv/elsewhere/f "root:root 644"
in_root rm -rf /var/spool/quelmarin/b/in/sub /var/spool/quelmarin/b/in/sub.old /srv/elsewhere /tmp/swap
start_unit quelmarin@.service a
client_a=$started
start_unit quelmarin@.service b
client_b=$started
for instance in a b; do
    wait_for 20 contains "$root/var/log/quelmarin/$instance.log" "Quelmarin_Process" ||
        fail "instance $instance did not start: $(cat "$base/$instance-client.out")"
    # Each instance's own group, the client's user in it; the state and its
    # copies the client's alone.
    in_root getent group "quelmarin-$instance" | grep -Eq ':(.*,)?quelmarin(,.*)?$' ||
        fail "no group quelmarin-$instance with the user quelmarin: $(in_root getent group "quelmarin-$instance")"
    expect_mode "/var/spool/quelmarin/$instance" "root:root 755"
    expect_mode "/var/spool/quelmarin/$instance/in" "quelmarin:quelmarin-$instance 2770"
    expect_mode "/var/spool/quelmarin/$instance/out" "quelmarin:quelmarin-$instance 2770"
    expect_mode "/var/lib/quelmarin/$instance" "quelmarin:quelmarin 700"
    expect_mode "/var/lib/quelmarin/$instance/backups" "quelmarin:quelmarin 700"
done
expect_mode /var/spool/quelmarin/b/in/old.tmp "root:quelmarin-b 644"
in_root id -nG farma-old | tr ' ' '\n' | grep -qx quelmarin-b ||
    fail "the application of b's older layout lost its access: $(in_root id -nG farma-old)"
in_root id -nG farma-old | tr ' ' '\n' | grep -qx quelmarin-a &&
    fail "the application of b's older layout was given a's spool"

year=$(date +%Y)
drop_request /var/spool/quelmarin/a/in r1.xml
wait_for 30 contains "$root/var/spool/quelmarin/a/out/r1.xml" "GW0000000001" ||
    fail "a: no answer from the simulator: $(tail -20 "$root/var/log/quelmarin/a.log")"
# The single-instance unit, configured, beside them.
sed -i -e "s|^QUELMARIN_NAME=.*|QUELMARIN_NAME=CLI1|" \
    -e "s|^QUELMARIN_GATEWAY=.*|QUELMARIN_GATEWAY=127.0.0.1:$port|" \
    -e "s|^QUELMARIN_OPTIONS=.*|QUELMARIN_OPTIONS=\"-t CAJA1 -w 2 -T 500 -i 127.0.0.1:$port\"|" \
    "$root/etc/default/quelmarin"
start_unit quelmarin.service default
client_default=$started
log=$root/var/log/quelmarin/quelmarin.log
wait_for 20 contains "$log" "Quelmarin_Process" || fail "the client did not start: $(cat "$base/default-client.out")"
drop_request /var/spool/quelmarin/in r.xml
wait_for 30 contains "$root/var/spool/quelmarin/out/r.xml" "GW0000000002" ||
    fail "no answer from the simulator in out/r.xml: $(tail -20 "$log")"
expect_mode /var/log/quelmarin/quelmarin.log "quelmarin:adm 640"
in_root quelmarin --status --workdir /var/lib/quelmarin -r /var/spool/quelmarin/in >"$base/status.out" ||
    fail "--status exited with $?: $(cat "$base/status.out")"
grep -q '^Numbering: none given yet$' "$base/status.out" || fail "status: $(cat "$base/status.out")"
stop_client "$client_default" /var/spool/quelmarin/in

kill "$gateway_pid"
wait "$gateway_pid" 2>/dev/null || true
drop_request /var/spool/quelmarin/a/in r2.xml
wait_for 30 contains "$root/var/spool/quelmarin/a/out/r2.xml" "${year}0000001" ||
    fail "a: no number of its own: $(tail -20 "$root/var/log/quelmarin/a.log")"
drop_request /var/spool/quelmarin/b/in s1.xml
wait_for 30 contains "$root/var/spool/quelmarin/b/out/s1.xml" "${year}0000001" ||
    fail "b: no number of its own: $(tail -20 "$root/var/log/quelmarin/b.log")"
drop_request /var/spool/quelmarin/b/in s2.xml
wait_for 30 contains "$root/var/spool/quelmarin/b/out/s2.xml" "${year}0000002" ||
    fail "b: its second number is not 2: $(tail -20 "$root/var/log/quelmarin/b.log")"
[ "$(cat "$root/var/lib/quelmarin/a/nroaut.txt")" = 1 ] || fail "a's numbering: $(cat "$root/var/lib/quelmarin/a/nroaut.txt")"
[ "$(cat "$root/var/lib/quelmarin/b/nroaut.txt")" = 2 ] || fail "b's numbering: $(cat "$root/var/lib/quelmarin/b/nroaut.txt")"
[ ! -e "$root/var/lib/quelmarin/nroaut.txt" ] || fail "an instance numbered in quelmarin.service's directory"
[ -n "$(ls "$root/var/lib/quelmarin/b/backups")" ] || fail "no backup copy in b's backups"
expect_mode /var/log/quelmarin/a.log "quelmarin:adm 640"

# Instances kept apart: each pharmacy application hands requests to its own
# instance and reads its answers, and reads nothing of another's (neither
# spool, nor state, copies or log); the application of quelmarin.service
# (the group quelmarin) reads nothing of an instance's either.
in_root useradd -M -U -G quelmarin-a farma-a
in_root useradd -M -U -G quelmarin-b farma-b
in_root useradd -M -U -G quelmarin farma-default
as_user() {
    user=$1
    shift
    chroot "$root" setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}
as_user farma-a sh -c 'umask 027 && cd /var/spool/quelmarin/a/in &&
    cp /usr/share/doc/quelmarin/examples/request.xml app.tmp && mv app.tmp app.xml' ||
    fail "a's application cannot hand a request to a"
wait_for 30 contains "$root/var/spool/quelmarin/a/out/app.xml" "${year}0000002" ||
    fail "a did not answer its application's request: $(tail -20 "$root/var/log/quelmarin/a.log")"
as_user farma-a cat /var/spool/quelmarin/a/out/app.xml >/dev/null || fail "a's application cannot read a's answer"
as_user farma-a rm /var/spool/quelmarin/a/out/app.xml || fail "a's application cannot take a's answer away"
as_user farma-b cat /var/spool/quelmarin/b/out/s1.xml >/dev/null || fail "b's application cannot read b's answer"
as_user farma-default cat /var/spool/quelmarin/out/r.xml >/dev/null ||
    fail "quelmarin.service's application cannot read its answer"
copy=$(ls "$root/var/lib/quelmarin/a/backups" | head -n 1)
[ -n "$copy" ] || fail "no backup copy in a's backups"
for user in farma-b farma-default; do
    for file in /var/spool/quelmarin/a/out/r1.xml /var/lib/quelmarin/a/trxautoresp.txt \
        /var/lib/quelmarin/a/nroaut.txt "/var/lib/quelmarin/a/backups/$copy" /var/log/quelmarin/a.log; do
        if as_user "$user" cat "$file" >/dev/null 2>&1; then
            fail "$user, another pharmacy's application, read $file"
        fi
    done
    if as_user "$user" ls /var/spool/quelmarin/a/in >/dev/null 2>&1; then
        fail "$user listed a's input directory"
    fi
    if as_user "$user" touch /var/spool/quelmarin/a/in/x.xml 2>/dev/null; then
        fail "$user dropped a request into a's input directory"
    fi
done

# The shipped rotation, with the signal systemd would send to every
# instance sent by hand: both clients go on in new files.
sed -i "s|systemctl kill -s HUP --kill-who=main quelmarin.service 'quelmarin@\*.service'|kill -HUP $client_a $client_b|" \
    "$root/etc/logrotate.d/quelmarin"
expect_in "$root/etc/logrotate.d/quelmarin" "kill -HUP $client_a $client_b"
in_root logrotate --force /etc/logrotate.d/quelmarin >"$base/logrotate.out" 2>&1 ||
    fail "logrotate: $(cat "$base/logrotate.out")"
for instance in a b; do
    log=$root/var/log/quelmarin/$instance.log
    [ -f "$log.1" ] || fail "$instance.log was not rotated"
    wait_for 20 contains "$log" "archivo de log reabierto" || fail "$instance did not reopen its log"
    ! contains "$log.1" "archivo de log reabierto" || fail "$instance went on writing to the rotated file"
done

# Retention: copies older than the shipped age go, the rest stays.
touch -d '91 days ago' "$root/var/lib/quelmarin/b/backups/old.xml" "$root/var/lib/quelmarin/b/anio.txt"
: >"$root/var/lib/quelmarin/b/backups/new.xml"
in_root systemd-tmpfiles --clean /usr/lib/tmpfiles.d/quelmarin.conf >"$base/tmpfiles.out" 2>&1 ||
    fail "systemd-tmpfiles: $(cat "$base/tmpfiles.out")"
[ ! -e "$root/var/lib/quelmarin/b/backups/old.xml" ] || fail "a copy older than 90 days was kept"
[ -e "$root/var/lib/quelmarin/b/backups/new.xml" ] || fail "a new copy was deleted"
[ -e "$root/var/lib/quelmarin/b/anio.txt" ] || fail "the numbering was deleted with the copies"

# Status from /, with no --workdir: b stopped, enabled, a request waiting
# for ten minutes; a running.
stop_client "$client_b" /var/spool/quelmarin/b/in
in_root systemctl enable quelmarin@b.service >"$base/enable.out" 2>&1 ||
    fail "systemctl enable: $(cat "$base/enable.out")"
[ -n "$(find "$root/etc/systemd/system" -name 'quelmarin@b.service')" ] || fail "no link made by enable"
drop_request /var/spool/quelmarin/b/in late.xml
touch -d '10 minutes ago' "$root/var/spool/quelmarin/b/in/late.xml"
status=0
(cd "$root" && chroot "$root" sh -c 'cd / && quelmarin --status') >"$base/status.out" || status=$?
[ "$status" -eq 2 ] || fail "--status exited with $status: $(cat "$base/status.out")"
expect_in "$base/status.out" "^Instance: a (quelmarin@a.service, settings /etc/quelmarin/a.conf)$"
expect_in "$base/status.out" "^Client: running (PID $client_a)$"
expect_in "$base/status.out" "^Instance: b (quelmarin@b.service"
expect_in "$base/status.out" "^  - the client is not running while 1 request waits in /var/spool/quelmarin/b/in$"
expect_in "$base/status.out" "^  - the client is not running while its unit quelmarin@b.service is enabled$"
expect_in "$base/status.out" "^Instance: default (quelmarin.service, settings /etc/default/quelmarin)$"
status=0
in_root quelmarin --status --json >"$base/status.json" || status=$?
[ "$status" -eq 2 ] || fail "--status --json exited with $status"
expect_in "$base/status.json" '^{"exit_code":2,"instances":\[{"instance":"default",'
expect_in "$base/status.json" '{"instance":"a","unit":"quelmarin@a.service","settings":"/etc/quelmarin/a.conf","configured":true,"status":{"exit_code":0,'
expect_in "$base/status.json" '"serving":{"down":true,"unit":"quelmarin@b.service","enabled":true,"waiting_requests":1,'
status=0
in_root quelmarin --status --instance a >"$base/status.out" || status=$?
[ "$status" -eq 0 ] || fail "--status --instance a exited with $status: $(cat "$base/status.out")"
status=0
in_root quelmarin --status --workdir /var/lib/quelmarin/b -r /var/spool/quelmarin/b/in \
    >"$base/status.out" || status=$?
[ "$status" -eq 2 ] || fail "--status --workdir exited with $status: $(cat "$base/status.out")"
expect_in "$base/status.out" "^Unit: quelmarin@b.service, enabled$"

# The metrics timer's command as its unit runs it (root, umask 022) where
# node_exporter's textfile directory exists: every instance in one whole
# file the exporter's user can read. node_exporter's own unit pulls the
# timer in; the package enables nothing.
[ -f "$root/lib/systemd/system/prometheus-node-exporter.service.d/quelmarin.conf" ] ||
    fail "no drop-in for node_exporter's unit"
in_root install -d -m 0755 /var/lib/prometheus/node-exporter
metrics_unit=$root/lib/systemd/system/quelmarin-metrics.service
metrics_start=$(sed -n 's/^ExecStart=//p' "$metrics_unit")
status=0
in_root sh -c "umask $(sed -n 's/^UMask=//p' "$metrics_unit"); cd / && exec $metrics_start" \
    >"$base/metrics.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the metrics command exited with $status: $(cat "$base/metrics.out")"
prom=$root/var/lib/prometheus/node-exporter/quelmarin.prom
expect_mode /var/lib/prometheus/node-exporter/quelmarin.prom "root:root 644"
expect_in "$prom" '^quelmarin_client_up{instance_name="a",client="[^"]*"} 1$'
expect_in "$prom" '^quelmarin_client_up{instance_name="b",client="[^"]*"} 0$'
expect_in "$prom" '^quelmarin_requests_waiting{instance_name="b",client="[^"]*"} 1$'
expect_in "$prom" '^quelmarin_needs_person{instance_name="b",client="[^"]*",reason="client_down"} 1$'
expect_in "$prom" '^quelmarin_client_up{instance_name="default",'
[ "$(tail -n 1 "$prom")" = "# EOF" ] || fail "the metrics file is not whole"

# Under systemd (a stand-in systemctl that notes its calls, node_exporter
# running): an upgrade from a version without the timer starts it at once,
# rather than at node_exporter's next restart; removal stops it and takes
# its file away, which would otherwise show the clients' last figures for
# ever.
mkdir -p "$root/run/systemd/system"
printf '%s\n' '#!/bin/sh' 'echo "$*" >>/tmp/systemctl.calls' 'exit 0' >"$root/usr/local/sbin/systemctl"
chmod 0755 "$root/usr/local/sbin/systemctl"
with_systemd() { in_root env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
with_systemd dpkg -i /tmp/quelmarin.deb >"$base/upgrade.out" 2>&1 ||
    fail "dpkg -i over the installed package: $(cat "$base/upgrade.out")"
expect_in "$root/tmp/systemctl.calls" "^start quelmarin-metrics.timer"

stop_client "$client_a" /var/spool/quelmarin/a/in
: >"$root/tmp/systemctl.calls"
with_systemd dpkg -r quelmarin >"$base/remove.out" 2>&1 || fail "dpkg -r: $(cat "$base/remove.out")"
[ ! -e "$root/usr/sbin/quelmarin" ] || fail "the client is still installed after removal"
expect_in "$root/tmp/systemctl.calls" "^stop quelmarin-metrics.timer"
[ ! -e "$prom" ] || fail "the metrics file outlived the package: $(cat "$prom")"
rm -r "$root/usr/local/sbin/systemctl" "$root/run/systemd"
for kept in /var/lib/quelmarin/a/trxautoresp.txt /var/spool/quelmarin/a/out/r1.xml \
    /var/spool/quelmarin/out/r.xml /var/log/quelmarin/a.log /var/log/quelmarin/quelmarin.log \
    /etc/default/quelmarin /etc/quelmarin/a.conf; do
    [ -e "$root$kept" ] || fail "$kept did not survive the removal"
done

# Purge with authorizations not yet forwarded: the state stays, and where.
in_root dpkg -P quelmarin >"$base/purge.out" 2>&1 || fail "dpkg -P: $(cat "$base/purge.out")"
expect_in "$base/purge.out" "quelmarin: /var/lib/quelmarin is kept"
expect_in "$base/purge.out" "/var/lib/quelmarin/a/trxautoresp.txt"
expect_in "$base/purge.out" "/var/lib/quelmarin/b/trxautoresp.txt"
expect_in "$base/purge.out" "quelmarin: /var/spool/quelmarin is kept"
for kept in /var/lib/quelmarin/a/trxautoresp.txt /var/lib/quelmarin/b/trxautoresp.txt \
    /var/lib/quelmarin/b/nroaut.txt /etc/quelmarin/b.conf /var/spool/quelmarin/b/in/late.xml; do
    [ -e "$root$kept" ] || fail "$kept did not survive the purge"
done
for gone in /var/log/quelmarin /etc/default/quelmarin /etc/logrotate.d/quelmarin; do
    [ ! -e "$root$gone" ] || fail "$gone is still there after the purge"
done
if [ -n "$(find "$root/etc/systemd" -name 'quelmarin*' 2>/dev/null)" ]; then
    fail "the enabled link survived the purge: $(find "$root/etc/systemd" -name 'quelmarin*')"
fi

# Records set aside as unsendable are owed to a person too: alone, they
# keep the state, and purge says where.
rm -f "$root"/var/lib/quelmarin/*/trxautoresp.txt "$root/var/spool/quelmarin/b/in/late.xml" \
    "$root/var/spool/quelmarin/b/in/old.tmp" \
    "$root"/var/spool/quelmarin/out/*.xml "$root"/var/spool/quelmarin/*/out/*.xml
printf 'G|CLIa|torn record\n' >"$root/var/lib/quelmarin/a/trxautorespinvalid.txt"
in_root dpkg -i /tmp/quelmarin.deb >"$base/install.out" 2>&1 ||
    fail "dpkg -i again: $(cat "$base/install.out")"
in_root dpkg -P quelmarin >"$base/purge.out" 2>&1 || fail "dpkg -P: $(cat "$base/purge.out")"
expect_in "$base/purge.out" "quelmarin: /var/lib/quelmarin is kept"
expect_in "$base/purge.out" "^quelmarin:     /var/lib/quelmarin/a/trxautorespinvalid.txt$"
if grep -q "^quelmarin:     .*trxautoresp.txt$" "$base/purge.out"; then
    fail "purge names a queue that was emptied: $(cat "$base/purge.out")"
fi
[ "$(cat "$root/var/lib/quelmarin/a/trxautorespinvalid.txt")" = 'G|CLIa|torn record' ] ||
    fail "the set-aside records did not survive the purge"

# Once nothing is owed (an empty file owes nothing), purge removes everything.
: >"$root/var/lib/quelmarin/a/trxautorespinvalid.txt"
in_root dpkg -i /tmp/quelmarin.deb >"$base/install.out" 2>&1 ||
    fail "dpkg -i again: $(cat "$base/install.out")"
in_root dpkg -P quelmarin >"$base/purge.out" 2>&1 || fail "dpkg -P: $(cat "$base/purge.out")"
for gone in /var/lib/quelmarin /var/spool/quelmarin /var/log/quelmarin /etc/default/quelmarin \
    /etc/logrotate.d/quelmarin /etc/quelmarin; do
    [ ! -e "$root$gone" ] || fail "$gone is still there after the purge"
done
echo "OK"
