#!/usr/bin/env bash
# Builds the installer from packaging/windows/quelmarin.wxs with wixl:
#   build-msi.sh STAGE_DIR VERSION OUTPUT.msi
# STAGE_DIR holds the files the .wxs names (the programs, the custom action
# DLL quelmarin-msi.dll, README.txt, windows.txt). Then what wixl cannot
# write is added with msibuild:
#   - the properties of the .wxs's SecurePropertiesToAdd join
#     SecureCustomProperties (wixl lists only the upgrade's), so that a
#     property given to an install run without elevation reaches its elevated
#     part; the helper property itself is dropped;
#   - the upgrade of earlier versions takes in this version too (wixl has no
#     IncludeMaximum), so that a rebuild of the same version, with its new
#     product code, replaces the installed one instead of going beside it;
#   - the custom actions named Rollback... run at a rollback (wixl 0.101 has
#     no Execute="rollback": it writes them as actions run at once);
#   - the service is marked vital: one that cannot be created fails the
#     install instead of asking whether to ignore it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
stage="$(realpath "$1")"
version="$2"
msi="$(realpath -m "$3")"
wxs="$root/packaging/windows/quelmarin.wxs"

rm -f "$msi"
(cd "$stage" && wixl -a x64 -D Version="$version" -o "$msi" "$wxs")

property() {
  msiinfo export "$msi" Property | awk -F '\t' -v name="$1" '$1 == name { print $2 }' | tr -d '\r'
}
secure="$(property SecureCustomProperties)"
more="$(property SecurePropertiesToAdd)"
if [ -n "$more" ]; then
  msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}$more' WHERE \`Property\` = 'SecureCustomProperties'"
  msibuild "$msi" -q "DELETE FROM \`Property\` WHERE \`Property\` = 'SecurePropertiesToAdd'"
fi
# msidbUpgradeAttributesVersionMinInclusive and ...MaxInclusive; the
# attributes are part of the row's key, so the row is written anew.
read -r code minimum maximum < <(msiinfo export "$msi" Upgrade | tr -d '\r' |
  awk -F '\t' '$7 == "OLDERVERSIONFOUND" { print $1, $2, $3 }') || true
if [ -n "${code:-}" ]; then
  msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'OLDERVERSIONFOUND'"
  msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$code', '$minimum', '$maximum', 768, 'OLDERVERSIONFOUND')"
fi
# msidbCustomActionTypeInScript and ...Rollback.
msiinfo export "$msi" CustomAction | tr -d '\r' | awk -F '\t' 'NR > 3 && $1 ~ /^Rollback/ { print $1, $2 }' |
  while read -r action type; do
    msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x400 | 0x100)) WHERE \`Action\` = '$action'"
  done
# msidbServiceInstallErrorControlVital on the normal error control.
if msiinfo tables "$msi" | tr -d '\r' | grep -qx ServiceInstall; then
  msibuild "$msi" -q "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ErrorControl\` = 1"
fi
