#!/bin/sh
# The example logrotate file rotates the logs of two running clients (the
# instances of one server) twice: each time every client, told by SIGHUP,
# goes on in a new file of the old name and nothing more is written to the
# rotated one.
# Usage: logrotate_test.sh EXAMPLES_DIR CLIENT
set -eu
examples=$1
client=$2
. "$(dirname "$0")/common.sh"
skip_without logrotate
make_work_dir logrotate

pids=
cleanup_clients() {
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup_clients EXIT

mkdir -p "$work/log"
for instance in a b; do
    mkdir -p "$work/$instance/in" "$work/$instance/out" "$work/$instance/state"
    # A port on loopback for the gateway and the connectivity test; nothing
    # is sent, as no request comes in.
    (cd "$work/$instance/state" && exec "$client" -n QM01 -r "$work/$instance/in" \
        -o "$work/$instance/out" -t CAJA1 -g 127.0.0.1:9 -i 127.0.0.1:9 \
        -l "$work/log/$instance.log,0,80") >"$work/$instance/stdout" 2>"$work/$instance/stderr" &
    pids="$pids $!"
    wait_for 20 contains "$work/log/$instance.log" "Quelmarin_Process Entry" ||
        fail "client $instance did not start: $(cat "$work/$instance/stderr")"
done

# The example, with the paths, the user and the way to reach the clients
# changed to this test's.
user=$(id -un)
group=$(id -gn)
sed -e "s|^/var/log/quelmarin/\*\.log {|$work/log/*.log {|" \
    -e "s|quelmarin adm\$|$user $group|" \
    -e "s|systemctl kill -s HUP --kill-who=main quelmarin.service 'quelmarin@\*.service'|kill -HUP$pids|" \
    "$examples/quelmarin.logrotate" >"$work/logrotate.conf"
grep -q "^$work/log/\*\.log {" "$work/logrotate.conf" || fail "the example names no /var/log/quelmarin/*.log"
grep -q "kill -HUP$pids " "$work/logrotate.conf" || fail "the example does not signal every instance"
[ "$(grep -c "$user $group\$" "$work/logrotate.conf")" -eq 2 ] || fail "the example lacks su or create"
chmod 0644 "$work/logrotate.conf"

rotate() {
    logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 ||
        fail "logrotate: $(cat "$work/logrotate.out")"
}

rotate
for instance in a b; do
    log=$work/log/$instance.log
    [ -f "$log.1" ] || fail "no rotated file $log.1"
    contains "$log.1" "Quelmarin_Process Entry" || fail "the rotated file lacks the first lines"
    wait_for 20 contains "$log" "archivo de log reabierto" || fail "client $instance did not reopen its log"
    ! contains "$log.1" "archivo de log reabierto" || fail "client $instance went on writing to the rotated file"
done

# delaycompress: the second rotation compresses the first one's file.
rotate
for instance in a b; do
    log=$work/log/$instance.log
    [ -f "$log.2.gz" ] || fail "no compressed $log.2.gz after the second rotation"
    gzip -dc "$log.2.gz" | grep -q "Quelmarin_Process Entry" || fail "$log.2.gz lacks the first lines"
    wait_for 20 contains "$log" "archivo de log reabierto" || fail "client $instance did not reopen its log again"
done

set -- $pids
for instance in a b; do
    log=$work/log/$instance.log
    : >"$work/$instance/in/QUELMARINSTOP.tmp"
    client_pid=$1
    shift
    wait_for_exit 20 || fail "client $instance exited with $?"
    contains "$log" "encontro archivo de stop" || fail "the last lines did not go to the new file"
    ! contains "$log.1" "encontro archivo de stop" || fail "the last lines went to the rotated file"
done
echo "OK"
