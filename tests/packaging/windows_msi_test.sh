#!/bin/sh
# The Windows installer as an administrator of a pharmacy chain uses it,
# under Wine: the MSI and the zip are built (signed with a throwaway
# certificate) and the MSI's tables read back; then, silently:
#   - an install with a gateway that can never answer fails, with the
#     client's reason in the verbose MSI log, and leaves nothing behind;
#   - msiexec /i with the client's properties installs the programs and the
#     service, which answers a request through the gateway simulator;
#   - a rebuilt MSI of the same version, given no properties, replaces the
#     installed one in place (one product), keeping the service's command
#     line and account, and the service answers again;
#   - a repair (REINSTALL=ALL) keeps them too, and so does an upgrade to
#     the next version with no properties; the older MSI is then refused;
#   - the password given to an install is nowhere in its verbose log;
#   - a named account without its password: installed, not started, and
#     --status says the stopped service needs a person;
#   - msiexec /x removes the service, the programs, the remembered
#     settings and the metrics file (an upgrade keeps it), and keeps the
#     working directory's files.
# What Wine does not enforce (the order Windows Installer requires of the
# sequence tables) is windows_msi_rules_test.py's.
# $1: the Windows build directory, $2: the source directory.
set -eu
build=$1
source=$2
. "$source/tests/packaging/common.sh"
skip_without wixl msiinfo msibuild osslsigncode unzip

out=$(QUELMARIN_SIGN_TEST=1 "$source/scripts/windows/package.sh" "$build")
msi=$(echo "$out" | grep '\.msi$' | tail -n 1)
zip=$(echo "$out" | grep '\.zip$' | tail -n 1)
[ -f "$msi" ] || fail "no MSI: $out"
echo "$out" | grep -q "signed: .*quelmarin.exe" || fail "the program was not signed"
echo "$out" | grep -q "signed: .*quelmarin-msi.dll" || fail "the custom action DLL was not signed"
echo "$out" | grep -q "signed: .*\.msi" || fail "the MSI was not signed"
osslsigncode verify -CAfile "$build/package/test-certificate/cert.pem" \
    -in "$build/package/msi/quelmarin.exe" >/dev/null 2>&1 || fail "the signature does not verify"

# The zip: one folder, the README's link to docs\windows.md inside it, CR LF text.
version=$(basename "$zip" | sed 's/quelmarin-\(.*\)-win64\.zip/\1/')
listing=$(unzip -Z1 "$zip")
for entry in quelmarin.exe quelmarin-gateway.exe README.md docs/windows.md examples/request.xml; do
    echo "$listing" | grep -qx "quelmarin-$version-win64/$entry" || fail "zip lacks $entry"
done
unzip -p "$zip" "quelmarin-$version-win64/docs/windows.md" | head -n 1 | grep -q "$(printf '\r')$" ||
    fail "docs/windows.md in the zip has no CR LF line ends"

# The MSI's tables: the service is the installer's own, the client's step
# runs through the custom action DLL, the rights go by SID, the password is
# hidden.
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
table ServiceInstall | grep -q "^Service	Quelmarin	.*\[SERVICEACCOUNT\]	\[SERVICEPASSWORD\]	--service --workdir " ||
    fail "no service in ServiceInstall: $(table ServiceInstall)"
table ServiceControl | grep -q "^ServiceControl	Quelmarin	162	" ||
    fail "the service is not stopped and removed by ServiceControl: $(table ServiceControl)"
actions=$(table CustomAction)
echo "$actions" | grep -q "^ConfigureService	3073	QuelmarinActions	RunClient" || fail "no configure action: $actions"
echo "$actions" | grep -q "^SetConfigureServiceStart	.*--configure-service --start " ||
    fail "no configure command line: $actions"
echo "$actions" | grep -q "^SecureData.*/inheritance:r .*\*S-1-5-18:(OI)(CI)F \*S-1-5-32-544:(OI)(CI)F \[SERVICEACCOUNTSID\]" ||
    fail "no rights by SID: $actions"
echo "$actions" | grep -q "^DefaultServiceAccountSid	.*\*S-1-5-19" || fail "no default SID"
table Property | grep -q "^MsiHiddenProperties	SERVICEPASSWORD" || fail "the password is not hidden"
table File | grep -q "quelmarin.exe" || fail "no program in the MSI"

# Installing under Wine.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "SKIP: no Wine"; exit 77; }
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
make_work_dir msi
mkdir -p "$work/in" "$work/out"
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$wine" "$build/quelmarin-gateway.exe" --port "$port" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
client_pid=$gateway_pid  # killed on exit
programdata="$WINEPREFIX/drive_c/ProgramData/Quelmarin"
"$wine" sc query Quelmarin </dev/null >/dev/null 2>&1 &&
    fail "a service Quelmarin is installed in $WINEPREFIX already; remove it first"
rm -rf "$programdata"

# A failed test removes what it installed.
installed=
trap 'if [ -n "$installed" ]; then "$wine" msiexec /x "$installed" /qn </dev/null >/dev/null 2>&1; fi; rm -rf "$programdata"; cleanup' EXIT

# msiexec NAME MSI ARGS...: runs msiexec /i quietly with a verbose log in
# $work/NAME.log; its exit status.
msiexec() {
    name=$1
    package=$2
    shift 2
    status=0
    "$wine" msiexec /i "$(winpath "$package")" /qn /l*v "$(winpath "$work/$name.log")" "$@" \
        </dev/null >"$work/$name.out" 2>&1 || status=$?
    return $status
}
service_value() {
    "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Quelmarin' /v "$1" </dev/null 2>/dev/null |
        tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
state() { "$wine" sc query Quelmarin </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
running() { [ "$(state)" = RUNNING ]; }
# The installed products named Quelmarin.
products() {
    key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
    for code in $("$wine" reg query "$key" </dev/null 2>/dev/null | tr -d '\r' | grep -o '{[0-9A-F-]*}$'); do
        "$wine" reg query "$key\\$code" /v DisplayName </dev/null 2>/dev/null | grep -q Quelmarin &&
            echo "$code"
    done
    return 0
}
answers() {
    rm -f "$work/out/$1"
    cp "$source/examples/request.xml" "$work/in/$1"
    wait_for 60 grep -qs "</MensajeADESFA>" "$work/out/$1" ||
        fail "no response to $1; log: $(tail -n 20 "$programdata/log/quelmarin.log" 2>/dev/null)"
    grep -q "<NroReferencia>GW" "$work/out/$1" || fail "$1 was not answered by the gateway"
}
settings="CLIENTNAME=CLI1 TERMINALS=T1,T2 GATEWAY=127.0.0.1:$port"
options="-i 127.0.0.1:$port -C 1 -R 1 -T 200 -p -1"

# A gateway that can never answer: refused with the client's own reason.
# The password given goes nowhere in the log, failed install or not: not
# into the custom actions' data nor the client's words. (The list of
# properties at the end of the log is Windows Installer's, which masks those
# of MsiHiddenProperties, checked by windows_msi_rules_test.py; Wine's
# does not.)
password=Clave-Secreta-4711
if msiexec refused "$msi" CLIENTNAME=CLI1 GATEWAY=gw.example:99999 SERVICEPASSWORD=$password; then
    fail "an install with port 99999 succeeded"
fi
! grep -a "$password" "$work/refused.log" "$work/refused.out" |
    grep -av "^[^:]*:Property([SC]): SERVICEPASSWORD = $password" >"$work/leak.out" ||
    fail "the password is in the MSI log: $(head -n 3 "$work/leak.out")"
grep -q "Quelmarin: .*option -g: port 99999 of gateway \[gw.example\] is not 1 to 65535; not installing" \
    "$work/refused.log" || fail "the MSI log does not say why: $(grep -a 'Quelmarin' "$work/refused.log")"
"$wine" sc query Quelmarin </dev/null >/dev/null 2>&1 && fail "the refused install left its service"
[ -z "$(products)" ] || fail "the refused install left a product: $(products)"

# The first install, with every setting on the command line.
msiexec install "$msi" $settings INPUTDIR="$(winpath "$work/in")\\" \
    OUTPUTDIR="$(winpath "$work/out")\\" METRICSFILE="$(winpath "$work")\\quelmarin.prom" \
    OPTIONS="$options" ||
    fail "msiexec /i: $(cat "$work/install.out"; grep -a 'Quelmarin: ' "$work/install.log")"
installed=$msi
[ -f "$WINEPREFIX/drive_c/Program Files/Quelmarin/quelmarin.exe" ] || fail "no program installed"
command_line=$(service_value ImagePath)
account=$(service_value ObjectName)
printf "%s\n" "$command_line" | grep -q 'quelmarin.exe"* --service --workdir "C:\\ProgramData\\Quelmarin\\work\\\\" -n "CLI1" -r ".*in\\\\" .*-t "T1,T2" .*--log-max-size "10M" --metrics-file ".*quelmarin.prom" -i 127' ||
    fail "service command line: $command_line"
[ "$account" = 'NT AUTHORITY\LocalService' ] || fail "service account: $account"
[ "$(service_value Start)" = 0x2 ] || fail "service not automatic: $(service_value Start)"
wait_for 60 running || fail "the service was not started: $(state)"
grep -q "Quelmarin: .*service \[Quelmarin\] running" "$work/install.log" ||
    fail "the MSI log lacks the client's words: $(grep -a 'Quelmarin' "$work/install.log")"
answers r1.xml
# METRICSFILE: the service keeps its metrics there.
wait_for 30 grep -qs 'quelmarin_requests_total{.*outcome="accepted"} 1$' "$work/quelmarin.prom" ||
    fail "no metrics of the request answered: $(cat "$work/quelmarin.prom" 2>&1)"
# Paths as given, joined with one backslash: no "in\.\r1.xml".
! grep -F '\.\' "$programdata/log/quelmarin.log" >"$work/dots.out" ||
    fail "paths with \\.\\ in the log: $(head -n 3 "$work/dots.out")"

# A rebuild of the same version, no properties: in place, everything kept.
rebuilt="$work/rebuilt.msi"
"$source/scripts/windows/build-msi.sh" "$build/package/msi" "$version" "$rebuilt" >/dev/null
msiexec upgrade "$rebuilt" ||
    fail "the upgrade without properties: $(cat "$work/upgrade.out"; grep -a -e "Quelmarin: " -e "Return value 3" -B3 "$work/upgrade.log" | head -n 30)"
installed=$rebuilt
[ "$(products | wc -l)" -eq 1 ] || fail "the rebuild went beside the first: $(products)"
[ "$(service_value ImagePath)" = "$command_line" ] ||
    fail "the upgrade changed the command line: $(service_value ImagePath)"
[ "$(service_value ObjectName)" = "$account" ] || fail "the upgrade changed the account"
wait_for 60 running || fail "the service does not run after the upgrade: $(state)"
answers r2.xml
# The metrics file goes on (Windows keeps it through an upgrade; Wine's
# does not tell the old version's removal that it is an upgrade, so there
# the new service writes it again).
wait_for 30 test -f "$work/quelmarin.prom" || fail "no metrics file after the upgrade"

# Repair, as Apps and features runs it.
msiexec repair "$rebuilt" REINSTALL=ALL REINSTALLMODE=vomus ||
    fail "the repair: $(cat "$work/repair.out"; grep -a 'Quelmarin: ' "$work/repair.log")"
[ "$(service_value ImagePath)" = "$command_line" ] || fail "the repair changed the command line"
wait_for 60 running || fail "the service does not run after the repair: $(state)"

# The next version, no properties: an upgrade keeps everything, as the
# rebuild did.
next_version=$(echo "$version" | awk -F. '{ print $1 "." $2 "." $3 + 1 }')
newer="$work/newer.msi"
"$source/scripts/windows/build-msi.sh" "$build/package/msi" "$next_version" "$newer" >/dev/null
msiexec newer "$newer" || fail "the upgrade to $next_version: $(cat "$work/newer.out")"
installed=$newer
[ "$(products | wc -l)" -eq 1 ] || fail "$next_version went beside the first: $(products)"
[ "$(service_value ImagePath)" = "$command_line" ] ||
    fail "the upgrade to $next_version changed the command line: $(service_value ImagePath)"
[ "$(service_value ObjectName)" = "$account" ] || fail "the upgrade to $next_version changed the account"
wait_for 60 running || fail "the service does not run after the upgrade to $next_version: $(state)"
answers r3.xml
wait_for 30 test -f "$work/quelmarin.prom" || fail "no metrics file after the upgrade to $next_version"
# The version it replaced can no longer go over it.
if msiexec older "$msi"; then
    fail "the older MSI installed over $next_version"
fi
[ "$(products | wc -l)" -eq 1 ] || fail "the older MSI went beside $next_version: $(products)"
wait_for 60 running || fail "the refused older MSI left the service stopped: $(state)"

# A named account without its password cannot log on: installed, not
# started, and --status says it needs a person.
named="$work/named.msi"
"$source/scripts/windows/build-msi.sh" "$build/package/msi" "$next_version" "$named" >/dev/null
msiexec named "$named" 'SERVICEACCOUNT=.\farmacia' || fail "the named account: $(cat "$work/named.out")"
installed=$named
[ "$(service_value ObjectName)" = '.\farmacia' ] || fail "account: $(service_value ObjectName)"
[ "$(service_value ImagePath)" = "$command_line" ] || fail "the account change changed the command line"
[ "$(state)" = STOPPED ] || fail "a service that cannot log on was started: $(state)"
status=0
"$wine" "$WINEPREFIX/drive_c/Program Files/Quelmarin/quelmarin.exe" --status </dev/null \
    >"$work/status.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "--status of the stopped service: exit $status: $(cat "$work/status.out")"
grep -q "not running while its service Quelmarin starts automatically" "$work/status.out" ||
    fail "--status: $(cat "$work/status.out")"

# Uninstall: the service, the programs, the remembered settings and the
# metrics file go, the working directory stays. The stopped service's last
# metrics file, as Windows keeps it through the upgrade above (Wine's
# upgrade took it).
[ -f "$work/quelmarin.prom" ] || printf 'quelmarin_client_up{client="CLI1"} 0\n' >"$work/quelmarin.prom"
"$wine" msiexec /x "$(winpath "$installed")" /qn /l*v "$(winpath "$work/remove.log")" \
    </dev/null >"$work/remove.out" 2>&1 || fail "msiexec /x: $(cat "$work/remove.out")"
installed=
"$wine" sc query Quelmarin </dev/null >/dev/null 2>&1 && fail "the service is still there"
[ -z "$(products)" ] || fail "a product is still installed: $(products)"
"$wine" reg query 'HKLM\SOFTWARE\Quelmarin' </dev/null >/dev/null 2>&1 && fail "the settings are still there"
# (Whether the program file itself goes is Wine's business: it leaves a file
# the service process had open for a reboot.)
grep -q "Quelmarin_Exit Entry" "$programdata/log/quelmarin.log" || fail "the service was not stopped"
# windows_exporter would show the metrics file's last figures for ever.
[ ! -e "$work/quelmarin.prom" ] || fail "the uninstall left the metrics file: $(cat "$work/quelmarin.prom")"
grep -aq "Quelmarin: metrics file .*quelmarin.prom removed" "$work/remove.log" ||
    fail "the uninstall's log does not say the metrics file went: $(grep -a -i -e metrics -e "Quelmarin:" "$work/remove.log" | head -n 20)"
ls "$programdata/work" | grep -q . || fail "the working directory's files were removed"
echo "PASS"
