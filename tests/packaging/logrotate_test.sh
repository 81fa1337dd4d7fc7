#!/bin/sh
# The example logrotate file rotates a running client's log twice: each time
# the client, told by SIGHUP, goes on in a new file of the old name and
# nothing more is written to the rotated one.
# Usage: logrotate_test.sh EXAMPLES_DIR CLIENT
set -eu
examples=$1
client=$2
. "$(dirname "$0")/common.sh"
skip_without logrotate
make_work_dir logrotate

mkdir -p "$work/in" "$work/out" "$work/state" "$work/log"
log=$work/log/quelmarin.log
# A port on loopback for the gateway and the connectivity test; nothing is
# sent, as no request comes in.
(cd "$work/state" && exec "$client" -n QM01 -r "$work/in" -o "$work/out" -t CAJA1 \
    -g 127.0.0.1:9 -i 127.0.0.1:9 -l "$log,0,80") >"$work/stdout" 2>"$work/stderr" &
client_pid=$!
wait_for 20 contains "$log" "Quelmarin_Process Entry" || fail "the client did not start: $(cat "$work/stderr")"

# The example, with the paths, the user and the way to reach the client
# changed to this test's.
user=$(id -un)
group=$(id -gn)
sed -e "s|^/var/log/quelmarin/\*\.log {|$work/log/*.log {|" \
    -e "s|quelmarin adm\$|$user $group|" \
    -e "s|systemctl kill -s HUP --kill-who=main quelmarin.service|kill -HUP $client_pid|" \
    "$examples/quelmarin.logrotate" >"$work/logrotate.conf"
grep -q "^$work/log/\*\.log {" "$work/logrotate.conf" || fail "the example names no /var/log/quelmarin/*.log"
grep -q "kill -HUP $client_pid" "$work/logrotate.conf" || fail "the example does not signal the service"
[ "$(grep -c "$user $group\$" "$work/logrotate.conf")" -eq 2 ] || fail "the example lacks su or create"
chmod 0644 "$work/logrotate.conf"

rotate() {
    logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 ||
        fail "logrotate: $(cat "$work/logrotate.out")"
}

rotate
[ -f "$log.1" ] || fail "no rotated file $log.1"
contains "$log.1" "Quelmarin_Process Entry" || fail "the rotated file lacks the first lines"
wait_for 20 contains "$log" "archivo de log reabierto" || fail "the client did not reopen its log"
! contains "$log.1" "archivo de log reabierto" || fail "the client went on writing to the rotated file"

# delaycompress: the second rotation compresses the first one's file.
rotate
[ -f "$log.2.gz" ] || fail "no compressed $log.2.gz after the second rotation"
gzip -dc "$log.2.gz" | grep -q "Quelmarin_Process Entry" || fail "$log.2.gz lacks the first lines"
wait_for 20 contains "$log" "archivo de log reabierto" || fail "the client did not reopen its log again"

: >"$work/in/QUELMARINSTOP.tmp"
wait_for_exit 20 || fail "the client exited with $?"
contains "$log" "encontro archivo de stop" || fail "the last lines did not go to the new file"
! contains "$log.1" "encontro archivo de stop" || fail "the last lines went to the rotated file"
echo "OK"
