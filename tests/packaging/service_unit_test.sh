#!/bin/sh
# The example service units (the single client and the template of one
# instance per group of terminals) pass systemd's own check, their start
# condition refuses the shipped settings and says what to set, and the
# command line the single client's unit builds from the example settings
# file, once a gateway is set, starts the client: run it as systemd would
# expand it, with the directories moved into a scratch area.
# Usage: service_unit_test.sh EXAMPLES_DIR CLIENT
set -eu
examples=$1
client=$2
condition=$(cd "$(dirname "$0")/../../packaging/libexec" && pwd)/quelmarin-configured
. "$(dirname "$0")/common.sh"
skip_without systemd-analyze
make_work_dir unit

unit=$examples/quelmarin.service
grep -q '^ExecStart=/usr/sbin/quelmarin --workdir /var/lib/quelmarin ' "$unit" ||
    fail "ExecStart does not run /usr/sbin/quelmarin in /var/lib/quelmarin"
grep -q '^ExecStart=/usr/sbin/quelmarin --workdir /var/lib/quelmarin/%i ' "$examples/quelmarin@.service" ||
    fail "the template does not give each instance its own working directory"
# systemd-analyze checks that the programs exist: point it at the ones
# here. A template is checked as one of its instances.
for file in quelmarin.service quelmarin@.service:quelmarin@test.service \
    quelmarin-metrics.service quelmarin-metrics.timer; do
    target=${file#*:}
    sed -e "s|^ExecStart=/usr/sbin/quelmarin |ExecStart=$client |" \
        -e "s|/usr/libexec/quelmarin/quelmarin-configured|$condition|" \
        "$examples/${file%:*}" >"$work/$target"
    systemd-analyze verify --man=no "$work/$target" >"$work/verify.out" 2>&1 ||
        fail "systemd-analyze verify $target: $(cat "$work/verify.out")"
    [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify $target warned: $(cat "$work/verify.out")"
done

# The generator orders each client after the mounts of the directories its
# settings name (a share mounted at boot), in a drop-in systemd accepts;
# relative paths and names no instance can have are left out.
generator=$(cd "$(dirname "$0")/../../packaging/systemd" && pwd)/quelmarin-generator
mkdir -p "$work/etc/default" "$work/etc/quelmarin"
printf '%s\n' 'QUELMARIN_IN=/srv/farmacia/pedidos' 'export QUELMARIN_OUT="/srv/farmacia b/respuestas"' \
    'QUELMARIN_LOG=/var/log/quelmarin/quelmarin.log,0,57' >"$work/etc/default/quelmarin"
printf '%s\n' "QUELMARIN_IN='/mnt/50%/in'" 'QUELMARIN_OUT=relative' >"$work/etc/quelmarin/test.conf"
printf '%s\n' 'QUELMARIN_IN=/elsewhere' >"$work/etc/quelmarin/bad.name.conf"
QUELMARIN_GENERATOR_ETC=$work/etc sh "$generator" "$work" || fail "the generator failed"
printf '%s\n' "# Made by quelmarin-generator from $work/etc/default/quelmarin" '[Unit]' \
    'RequiresMountsFor="/srv/farmacia/pedidos"' 'RequiresMountsFor="/srv/farmacia b/respuestas"' \
    'RequiresMountsFor="/var/log/quelmarin"' >"$work/expected"
cmp -s "$work/quelmarin.service.d/50-mounts.conf" "$work/expected" ||
    fail "the generator wrote: $(cat "$work/quelmarin.service.d/50-mounts.conf")"
printf '%s\n' "# Made by quelmarin-generator from $work/etc/quelmarin/test.conf" '[Unit]' \
    'RequiresMountsFor="/mnt/50%%/in"' >"$work/expected"
cmp -s "$work/quelmarin@test.service.d/50-mounts.conf" "$work/expected" ||
    fail "the generator wrote: $(cat "$work/quelmarin@test.service.d/50-mounts.conf")"
[ ! -e "$work/quelmarin@bad.name.service.d" ] || fail "the generator wrote for an impossible instance name"
for target in quelmarin.service quelmarin@test.service; do
    systemd-analyze verify --man=no "$work/$target" >"$work/verify.out" 2>&1 ||
        fail "systemd-analyze verify $target with its drop-in: $(cat "$work/verify.out")"
    [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify $target with its drop-in warned: $(cat "$work/verify.out")"
done
grep -qx 'RequiresMountsFor=/var/spool/quelmarin' "$unit" || fail "the unit does not wait for its spool's mount"

# The start condition, with the settings in the environment as systemd
# gives them: the shipped ones are refused with what to set; a reserved
# instance name fails the unit.
for settings in "$examples/quelmarin.default" "$examples/quelmarin-instance.conf"; do
    status=0
    (set -a && . "$settings" && exec sh "$condition" "$settings" quelmarin@x.service x) \
        >"$work/condition.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$(basename "$settings") passed the start condition ($status)"
    grep -q "^quelmarin@x.service: not configured: set QUELMARIN_GATEWAY in $settings " \
        "$work/condition.out" || fail "the condition says: $(cat "$work/condition.out")"
done
# An instance without settings: where to make them.
status=0
sh "$condition" "$work/none.conf" quelmarin@x.service x >"$work/condition.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "an instance without settings passed the start condition ($status)"
grep -q "^quelmarin@x.service: not configured: create $work/none.conf from " "$work/condition.out" ||
    fail "the condition says: $(cat "$work/condition.out")"
status=0
(QUELMARIN_GATEWAY=h:1 QUELMARIN_NAME=QM01 QUELMARIN_IN=$work/in QUELMARIN_OUT=$work/out \
    exec sh "$condition" /etc/quelmarin/in.conf quelmarin@in.service in) >"$work/condition.out" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "the reserved instance name in passed ($status)"
# One rule for instance names: the start condition lets start exactly the
# names quelmarin --status --instance takes, so that what runs is what the
# report sees. (Without settings a name the rule takes is "not configured",
# exit 1; one it refuses fails the unit, exit 255, before anything is made.)
for name in a front-2 Farm_1 - Farmacia_Centro-Sur_22 farm.centro Farmacia_Centro-Sur_23x \
    'a b' ../x 'a\x2db' "$(printf 'se\361al')" 'caja:1' 'a/b'; do
    status=0
    (QUELMARIN_GATEWAY=h:1 QUELMARIN_NAME=QM01 QUELMARIN_IN=$work/in QUELMARIN_OUT=$work/out \
        exec sh "$condition" "$work/none.conf" "quelmarin@$name.service" "$name") \
        >"$work/condition.out" 2>&1 || status=$?
    "$client" --status --instance "$name" >/dev/null 2>"$work/status.err" || true
    case $status in
    1)
        if grep -q -- "option --instance" "$work/status.err"; then
            fail "the condition lets $name start, which --status --instance refuses: $(cat "$work/status.err")"
        fi
        ;;
    255)
        grep -q -- "option --instance" "$work/status.err" ||
            fail "the condition refuses $name, which --status --instance takes"
        grep -qF "quelmarin@$name.service: the instance name $name cannot be used: an instance name is 1 to 22 letters, digits, _ or -" \
            "$work/condition.out" || fail "the condition says for $name: $(cat "$work/condition.out")"
        ;;
    *) fail "the condition exited with $status for $name: $(cat "$work/condition.out")" ;;
    esac
done
[ ! -e "$work/in" ] || fail "the condition made a directory for a refused name"
(QUELMARIN_GATEWAY=h:1 QUELMARIN_NAME=QM01 QUELMARIN_IN=$work/in QUELMARIN_OUT=$work/out \
    exec sh "$condition" "$examples/quelmarin.default" quelmarin.service) >"$work/condition.out" 2>&1 ||
    fail "configured settings did not pass: $(cat "$work/condition.out")"
[ ! -e "$work/in" ] || fail "the condition made a directory outside the spool"

for setting in 'User=quelmarin' 'EnvironmentFile=/etc/default/quelmarin' \
    'StateDirectory=quelmarin quelmarin/backups' 'Restart=on-failure' \
    'KillSignal=SIGTERM' 'Type=notify' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes'; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done

# systemd passes ${NAME} as one argument and splits $NAME at blanks, as sh
# does with "${NAME}" and $NAME.
# The working directory is this test's.
command=$(sed -n 's/^ExecStart=[^ ]* //p' "$unit" | sed -e 's/\${\([A-Z_]*\)}/"${\1}"/g' \
    -e "s|--workdir /var/lib/quelmarin -b /var/lib/quelmarin/backups|--workdir $work/state -b $work/state/backups|")
set -a
. "$examples/quelmarin.default"
set +a
[ -z "$QUELMARIN_GATEWAY" ] || fail "quelmarin.default names a gateway: $QUELMARIN_GATEWAY"
QUELMARIN_GATEWAY=127.0.0.1:9
for name in QUELMARIN_NAME QUELMARIN_IN QUELMARIN_OUT QUELMARIN_GATEWAY QUELMARIN_LOG; do
    eval "value=\${$name:-}"
    [ -n "$value" ] || fail "quelmarin.default does not set $name"
done
QUELMARIN_IN=$work/in
QUELMARIN_OUT=$work/out
QUELMARIN_LOG=$work/log/quelmarin.log,${QUELMARIN_LOG#*,}
mkdir -p "$work/in" "$work/out" "$work/log" "$work/state/backups"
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

# The metrics timer and its service: started by node_exporter's service
# (a drop-in of its unit), never enabled by the package; the service writes
# only into the textfile directory, and the command it runs writes whole
# metrics there (here, into the test's directory).
grep -qx 'Wants=quelmarin-metrics.timer' "$examples/prometheus-node-exporter.service.d/quelmarin.conf" ||
    fail "node_exporter's drop-in does not pull in the metrics timer"
metrics_unit=$examples/quelmarin-metrics.service
for setting in 'ConditionPathIsDirectory=/var/lib/prometheus/node-exporter' \
    'ReadWritePaths=/var/lib/prometheus/node-exporter' 'ProtectSystem=strict' 'SuccessExitStatus=1 2'; do
    grep -qx "$setting" "$metrics_unit" || fail "the metrics unit lacks $setting"
done
metrics_command=$(sed -n 's/^ExecStart=[^ ]* //p' "$metrics_unit" |
    sed "s|/var/lib/prometheus/node-exporter/|$work/|")
status=0
(cd "$work" && eval "exec \"\$client\" $metrics_command --workdir \"$work/state\"") \
    >"$work/metrics.out" 2>&1 || status=$?
[ "$status" -le 2 ] || fail "the metrics command exited $status: $(cat "$work/metrics.out")"
tail -n 1 "$work/quelmarin.prom" | grep -qx '# EOF' || fail "no whole metrics file: $(cat "$work/quelmarin.prom")"
echo "OK"
