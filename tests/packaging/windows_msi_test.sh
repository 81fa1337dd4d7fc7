#!/bin/sh
# The Windows installer as an administrator uses it, under Wine: the MSI and
# the zip are built (signed with a throwaway certificate), the MSI's tables
# read back; then msiexec /i with the client's properties installs the
# programs and the service, which answers a request through the gateway
# simulator; msiexec /x removes the service and the programs and keeps the
# working directory's files.
# $1: the Windows build directory, $2: the source directory.
set -eu
build=$1
source=$2
. "$source/tests/packaging/common.sh"
skip_without wixl msiinfo osslsigncode unzip

out=$(QUELMARIN_SIGN_TEST=1 "$source/scripts/windows/package.sh" "$build")
msi=$(echo "$out" | grep '\.msi$' | tail -n 1)
zip=$(echo "$out" | grep '\.zip$' | tail -n 1)
[ -f "$msi" ] || fail "no MSI: $out"
echo "$out" | grep -q "signed: .*quelmarin.exe" || fail "the program was not signed"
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

# The MSI's tables.
actions=$(msiinfo export "$msi" CustomAction)
echo "$actions" | grep -q "^InstallService.*--install-service --start --account \"\[SERVICEACCOUNT\]\"" ||
    fail "no install action: $actions"
echo "$actions" | grep -q "^UninstallService.*--uninstall-service" || fail "no uninstall action"
echo "$actions" | grep -q "^SecureData.*/inheritance:r .*\*S-1-5-18:(OI)(CI)F \*S-1-5-32-544:(OI)(CI)F \[SERVICEACCOUNTSID\]" ||
    fail "no rights by SID: $actions"
sequence=$(msiinfo export "$msi" InstallExecuteSequence)
echo "$sequence" | grep -q "^UninstallService	REMOVE=\"ALL\"" || fail "uninstall not on removal"
msiinfo export "$msi" Property | grep -q "^SERVICEACCOUNTSID	\*S-1-5-19" || fail "no default SID"
msiinfo export "$msi" File | grep -q "quelmarin.exe" || fail "no program in the MSI"

# Installing and removing under Wine.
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

"$wine" msiexec /i "$(winpath "$msi")" /qn CLIENTNAME=CLI1 TERMINALS=T1 \
    GATEWAY=127.0.0.1:$port INPUTDIR="$(winpath "$work/in")\\" OUTPUTDIR="$(winpath "$work/out")\\" \
    METRICSFILE="$(winpath "$work")\\quelmarin.prom" \
    OPTIONS="-i 127.0.0.1:$port -C 1 -R 1 -T 200 -p -1" </dev/null >"$work/install.out" 2>&1 ||
    fail "msiexec /i: $(cat "$work/install.out")"
[ -f "$WINEPREFIX/drive_c/Program Files/Quelmarin/quelmarin.exe" ] || fail "no program installed"
# The service as the service manager keeps it: its command line and start.
key='HKLM\SYSTEM\CurrentControlSet\Services\Quelmarin'
"$wine" reg query "$key" </dev/null 2>/dev/null | tr -d '\r' >"$work/service.reg" || true
grep -q 'ImagePath.*quelmarin.exe" --service .*--workdir' "$work/service.reg" ||
    fail "service not registered: $(cat "$work/service.reg")"
grep -q 'Start.*REG_DWORD.*0x2' "$work/service.reg" || fail "service not automatic: $(cat "$work/service.reg")"
running() { "$wine" sc query Quelmarin </dev/null 2>/dev/null | grep -q RUNNING; }
wait_for 60 running || fail "the service was not started: $("$wine" sc query Quelmarin </dev/null 2>&1)"

cp "$source/examples/request.xml" "$work/in/r.xml"
wait_for 60 grep -qs "</MensajeADESFA>" "$work/out/r.xml" ||
    fail "no response; log: $(cat "$programdata/log/quelmarin.log" 2>/dev/null | tail -n 20)"
grep -q "<NroReferencia>GW" "$work/out/r.xml" || fail "not the gateway's answer"
# METRICSFILE: the service keeps its metrics there.
wait_for 30 grep -qs 'quelmarin_requests_total{.*outcome="accepted"} 1$' "$work/quelmarin.prom" ||
    fail "no metrics of the request answered: $(cat "$work/quelmarin.prom" 2>&1)"

"$wine" msiexec /x "$(winpath "$msi")" /qn </dev/null >"$work/remove.out" 2>&1 ||
    fail "msiexec /x: $(cat "$work/remove.out")"
"$wine" sc query Quelmarin </dev/null >/dev/null 2>&1 && fail "the service is still there"
# (Whether the program file itself goes is Wine's business: it leaves a file
# the service process had open for a reboot.)
grep -q "Quelmarin_Exit Entry" "$programdata/log/quelmarin.log" || fail "the service was not stopped"
grep -q '^quelmarin_client_up{.*} 0$' "$work/quelmarin.prom" || fail "the metrics do not say the client stopped"
ls "$programdata/work" | grep -q . || fail "the working directory's files were removed"
rm -rf "$programdata"
echo "PASS"
