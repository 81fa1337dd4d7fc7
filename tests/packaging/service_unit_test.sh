#!/bin/sh
# The example service unit passes systemd's own check, and the command line
# it builds from the example settings file starts the client: run it as
# systemd would expand it, with the directories moved into a scratch area.
# Usage: service_unit_test.sh EXAMPLES_DIR CLIENT
set -eu
examples=$1
client=$2
. "$(dirname "$0")/common.sh"
skip_without systemd-analyze
make_work_dir unit

unit=$examples/quelmarin.service
grep -q '^ExecStart=/usr/sbin/quelmarin --workdir /var/lib/quelmarin ' "$unit" ||
    fail "ExecStart does not run /usr/sbin/quelmarin in /var/lib/quelmarin"
# systemd-analyze checks that the program exists: point it at the one built.
sed "s|^ExecStart=/usr/sbin/quelmarin |ExecStart=$client |" "$unit" >"$work/quelmarin.service"
systemd-analyze verify --man=no "$work/quelmarin.service" >"$work/verify.out" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.out")"
[ ! -s "$work/verify.out" ] || fail "systemd-analyze verify warned: $(cat "$work/verify.out")"

for setting in 'User=quelmarin' 'EnvironmentFile=/etc/default/quelmarin' \
    'StateDirectory=quelmarin' 'Restart=on-failure' \
    'KillSignal=SIGTERM' 'Type=notify' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes'; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done

# systemd passes ${NAME} as one argument and splits $NAME at blanks, as sh
# does with "${NAME}" and $NAME.
# The working directory is this test's.
command=$(sed -n 's/^ExecStart=[^ ]* //p' "$unit" | sed -e 's/\${\([A-Z_]*\)}/"${\1}"/g' \
    -e "s|--workdir /var/lib/quelmarin|--workdir $work/state|")
set -a
. "$examples/quelmarin.default"
set +a
for name in QUELMARIN_NAME QUELMARIN_IN QUELMARIN_OUT QUELMARIN_GATEWAY QUELMARIN_LOG; do
    eval "value=\${$name:-}"
    [ -n "$value" ] || fail "quelmarin.default does not set $name"
done
QUELMARIN_IN=$work/in
QUELMARIN_OUT=$work/out
QUELMARIN_LOG=$work/log/quelmarin.log,${QUELMARIN_LOG#*,}
mkdir -p "$work/in" "$work/out" "$work/log" "$work/state"
# The stop file is there from the start: the client reads its settings,
# runs one pass and stops.
: >"$work/in/QUELMARINSTOP.tmp"
(cd "$work" && eval "exec \"\$client\" $command") >"$work/stdout" 2>"$work/stderr" &
client_pid=$!
wait_for_exit 20 || fail "the client exited with $?: $(cat "$work/stderr")"
[ ! -e "$work/in/QUELMARINSTOP.tmp" ] || fail "the stop file is still there"
contains "$work/log/quelmarin.log" "Name=\[$QUELMARIN_NAME\]" || fail "no parameter block in the log"
contains "$work/log/quelmarin.log" "encontro archivo de stop" || fail "the log does not show the stop"
# The log carries patient data: not readable by the group the pharmacy
# application shares, nor by others.
[ "$(stat -c %a "$work/log/quelmarin.log")" = 600 ] || fail "log mode $(stat -c %a "$work/log/quelmarin.log")"
echo "OK"
