#!/usr/bin/env python3
"""The Windows installer's sequence tables against the ordering rules that
Windows Installer enforces and Wine does not (Wine runs whatever order it is
given, so an MSI that installs under Wine can still end in error 2762 or a
failed upgrade on Windows).

Every sequence table of the MSI is read with `msiinfo export` and checked:
  - in-script (deferred, rollback, commit) custom actions lie between
    InstallInitialize and InstallFinalize of an execute sequence, never in a
    UI sequence (ICE77; error 2762 on Windows), and run elevated
    (no impersonation) in this per-machine package;
  - RemoveExistingProducts where ICE63 allows it: between InstallValidate and
    InstallInitialize, right after InstallInitialize or InstallExecute with
    nothing that writes the script in between, or after InstallFinalize;
  - the standard actions in their documented order: the search before
    costing, costing before InstallValidate, the service actions
    (StopServices, DeleteServices, the file actions, InstallServices,
    StartServices), removals before their installs, FindRelatedProducts before
    RemoveExistingProducts, LaunchConditions after AppSearch (a condition on a
    remembered property must see it); and each table's actions present when
    its table has rows (ServiceInstall needs InstallServices, ...);
  - a rollback custom action named Rollback<Action> before <Action>, under the
    same condition; a deferred action's CustomActionData set by an immediate
    action before it;
  - every action in a sequence known (standard, or in the CustomAction
    table), no sequence number used twice;
  - a rebuild of the same version (a new product code) is found by an
    Upgrade row and replaced, or refused by a launch condition: never
    installed beside this one;
  - a file the service is told to write outside the installation's folders
    (its metrics file, [METRICSFILE] in the service's arguments, which
    windows_exporter reads) is removed by an in-script action at an
    uninstall that is not an upgrade, after StopServices: left behind, its
    last figures stay shown, and alerted on, for as long as the exporter
    runs;
  - properties: every property AppSearch fills is a secure public property
    (so that it reaches the elevated part of the install), every property
    named like a password is hidden from the log.

Usage: windows_msi_rules_test.py SOURCE_DIR [MSI]. Without MSI the installer
is built by scripts/windows/build-msi.sh with stand-in files (wixl only needs
them to exist), so the rules are checked without the Windows build.
Exit status 77 (skipped) without wixl and msiinfo.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SEQUENCE_TABLES = [
    "InstallExecuteSequence",
    "InstallUISequence",
    "AdminExecuteSequence",
    "AdminUISequence",
    "AdvtExecuteSequence",
]
EXECUTE_TABLES = {"InstallExecuteSequence", "AdminExecuteSequence", "AdvtExecuteSequence"}

# Custom action type bits (msidbCustomActionType...).
IN_SCRIPT = 0x400
ROLLBACK = 0x100
COMMIT = 0x200
NO_IMPERSONATE = 0x800
SET_PROPERTY = 51

# Standard actions that write nothing into the installation script.
NO_SCRIPT_ACTIONS = {
    "AppSearch", "CCPSearch", "RMCCPSearch", "FindRelatedProducts", "LaunchConditions",
    "ValidateProductID", "CostInitialize", "FileCost", "CostFinalize", "MigrateFeatureStates",
    "IsolateComponents", "ResolveSource", "SetODBCFolders", "InstallValidate",
    "ExecuteAction", "ScheduleReboot", "ForceReboot",
}

# Pairs (first, second) in the order Windows Installer requires; only pairs
# whose both actions are in the table are checked.
ORDER = [
    ("AppSearch", "CostInitialize"),
    ("AppSearch", "LaunchConditions"),
    ("FindRelatedProducts", "MigrateFeatureStates"),
    ("FindRelatedProducts", "RemoveExistingProducts"),
    ("CostInitialize", "FileCost"),
    ("FileCost", "CostFinalize"),
    ("CostFinalize", "InstallValidate"),
    ("InstallValidate", "InstallInitialize"),
    ("InstallInitialize", "InstallFinalize"),
    ("StopServices", "DeleteServices"),
    ("RemoveRegistryValues", "WriteRegistryValues"),
    ("RemoveFolders", "CreateFolders"),
    ("RemoveFiles", "InstallFiles"),
    ("InstallServices", "StartServices"),
]
FILE_ACTIONS = ["InstallFiles", "RemoveFiles", "DuplicateFiles", "MoveFiles", "PatchFiles",
                "RemoveDuplicateFiles"]
for action in FILE_ACTIONS:
    ORDER.append(("DeleteServices", action))
    ORDER.append((action, "InstallServices"))

# Actions that must lie inside InstallInitialize .. InstallFinalize.
SCRIPT_ACTIONS = {
    "ProcessComponents", "UnpublishFeatures", "StopServices", "DeleteServices",
    "RemoveRegistryValues", "RemoveFiles", "RemoveFolders", "CreateFolders", "InstallFiles",
    "WriteRegistryValues", "InstallServices", "StartServices", "RegisterUser",
    "RegisterProduct", "PublishFeatures", "PublishProduct",
}

# A table with rows needs these actions in InstallExecuteSequence.
TABLE_ACTIONS = {
    "ServiceInstall": ["InstallServices"],
    "ServiceControl": ["StopServices", "DeleteServices", "StartServices"],
    "Registry": ["WriteRegistryValues", "RemoveRegistryValues"],
    "AppSearch": ["AppSearch"],
    "Upgrade": ["FindRelatedProducts", "RemoveExistingProducts"],
    "LaunchCondition": ["LaunchConditions"],
}

STANDARD_ACTIONS = NO_SCRIPT_ACTIONS | SCRIPT_ACTIONS | {
    "InstallInitialize", "InstallFinalize", "InstallExecute", "InstallExecuteAgain",
    "RemoveExistingProducts", "InstallAdminPackage", "MsiConfigureServices",
    "WriteEnvironmentStrings", "RemoveEnvironmentStrings", "CreateShortcuts",
    "RemoveShortcuts", "WriteIniValues", "RemoveIniValues", "DuplicateFiles",
    "RemoveDuplicateFiles", "MoveFiles", "PatchFiles", "SelfRegModules",
    "SelfUnregModules", "InstallODBC", "RemoveODBC", "AllocateRegistrySpace",
    "MsiPublishAssemblies", "MsiUnpublishAssemblies", "PublishComponents",
    "UnpublishComponents", "RegisterClassInfo", "UnregisterClassInfo",
    "RegisterProgIdInfo", "UnregisterProgIdInfo", "RegisterExtensionInfo",
    "UnregisterExtensionInfo", "RegisterMIMEInfo", "UnregisterMIMEInfo",
    "RegisterTypeLibraries", "UnregisterTypeLibraries", "RegisterFonts", "UnregisterFonts",
    "BindImage", "DisableRollback", "SetODBCFolders",
}

PUBLIC_STANDARD_PROPERTIES = {"ALLUSERS", "REMOVE", "ADDLOCAL", "REINSTALL", "REINSTALLMODE"}


def msiinfo(*args):
    return subprocess.run(["msiinfo", *args], check=True, capture_output=True,
                          text=True, errors="replace").stdout


def export(msi, table, tables):
    """The rows of one table as dicts; [] for a table the MSI lacks."""
    if table not in tables:
        return []
    lines = msiinfo("export", msi, table).splitlines()
    columns = lines[0].split("\t")
    rows = []
    for line in lines[3:]:
        values = line.split("\t")
        values += [""] * (len(columns) - len(values))
        rows.append(dict(zip(columns, values)))
    return rows


def build_from_source(source, work):
    """The MSI built as the package step builds it, with stand-in files."""
    wxs = os.path.abspath(os.path.join(source, "packaging", "windows", "quelmarin.wxs"))
    with open(wxs, encoding="utf-8") as f:
        text = f.read()
    stage = os.path.join(work, "stage")
    for name in set(re.findall(r'\bSource(?:File)?="([^"$]+)"', text)):
        path = os.path.join(stage, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as stand_in:
            stand_in.write("stand-in\n")
    msi = os.path.join(work, "rules.msi")
    script = os.path.join(source, "scripts", "windows", "build-msi.sh")
    built = subprocess.run(["bash", script, stage, "1.0.0", msi], capture_output=True, text=True)
    if built.returncode != 0:
        sys.exit(f"FAIL: {script} could not build the MSI: {built.stdout}{built.stderr}")
    return msi


def version_key(text):
    return tuple(int(part) for part in text.split(".")[:3] if part.isdigit())


class Checker:
    def __init__(self, msi):
        self.msi = msi
        self.errors = []
        self.tables = set(msiinfo("tables", msi).split())
        self.custom = {row["Action"]: row for row in export(msi, "CustomAction", self.tables)}
        self.properties = {row["Property"]: row["Value"]
                           for row in export(msi, "Property", self.tables)}

    def error(self, table, text):
        self.errors.append(f"{table}: {text}")

    def ca_type(self, action):
        return int(self.custom[action]["Type"]) if action in self.custom else None

    def in_script(self, action):
        kind = self.ca_type(action)
        return kind is not None and kind & IN_SCRIPT != 0

    def rollback(self, action):
        kind = self.ca_type(action)
        return kind is not None and kind & IN_SCRIPT != 0 and kind & (ROLLBACK | COMMIT) == ROLLBACK

    def writes_script(self, action):
        if action in self.custom:
            return self.in_script(action)
        return action not in NO_SCRIPT_ACTIONS

    def check_table(self, table):
        rows = export(self.msi, table, self.tables)
        sequenced = [r for r in rows if r["Sequence"].lstrip("-").isdigit()
                     and int(r["Sequence"]) > 0]
        seq = {r["Action"]: int(r["Sequence"]) for r in sequenced}
        condition = {r["Action"]: r["Condition"] for r in rows}
        order = sorted(seq, key=lambda a: seq[a])

        numbers = {}
        for action, number in seq.items():
            if number in numbers:
                self.error(table, f"{action} and {numbers[number]} share sequence {number}: "
                           "their order is undefined")
            numbers[number] = action
        for r in rows:
            if r["Action"] not in self.custom and r["Action"] not in STANDARD_ACTIONS:
                self.error(table, f"unknown action {r['Action']}")

        for first, second in ORDER:
            if first in seq and second in seq and seq[first] >= seq[second]:
                self.error(table, f"{first} ({seq[first]}) must come before "
                           f"{second} ({seq[second]})")

        init, final = seq.get("InstallInitialize"), seq.get("InstallFinalize")
        execute = table in EXECUTE_TABLES
        for action in order:
            if self.in_script(action):
                if not execute:
                    self.error(table, f"{action} is an in-script custom action in a UI sequence")
                elif init is None or final is None or not init < seq[action] < final:
                    self.error(table, f"{action} ({seq[action]}) is an in-script custom action "
                               f"outside InstallInitialize ({init}) .. InstallFinalize ({final})")
                if self.ca_type(action) & NO_IMPERSONATE == 0:
                    self.error(table, f"{action} is an in-script custom action that impersonates "
                               "the user: it runs without elevation under UAC")
            if action in SCRIPT_ACTIONS and execute and init is not None and final is not None \
                    and not init < seq[action] < final:
                self.error(table, f"{action} ({seq[action]}) must lie between InstallInitialize "
                           "and InstallFinalize")

        if "RemoveExistingProducts" in seq and execute:
            self.check_remove_existing(table, seq, order)

        for action in order:
            if action.startswith("Rollback") and action in self.custom and \
                    not self.rollback(action):
                self.error(table, f"{action} is named as a rollback action but its type "
                           f"{self.ca_type(action)} makes it run at once, not at a rollback")
                continue
            if not self.rollback(action):
                continue
            if not action.startswith("Rollback"):
                self.error(table, f"rollback action {action}: name it Rollback<the action it "
                           "undoes>")
                continue
            undone = action[len("Rollback"):]
            if undone not in seq:
                self.error(table, f"{action} undoes {undone}, which is not in the sequence")
            elif seq[action] >= seq[undone]:
                self.error(table, f"{action} ({seq[action]}) must come before {undone} "
                           f"({seq[undone]}): a rollback action is scripted before its action")
            elif condition.get(action, "") != condition.get(undone, ""):
                self.error(table, f"{action} runs under [{condition.get(action, '')}] but "
                           f"{undone} under [{condition.get(undone, '')}]")

        for action in order:
            if not self.in_script(action):
                continue
            setters = [a for a, row in self.custom.items()
                       if int(row["Type"]) & 0x3F == SET_PROPERTY and row["Source"] == action]
            for setter in setters:
                if setter not in seq:
                    self.error(table, f"{setter} sets the data of {action} but is not sequenced")
                elif seq[setter] >= seq[action]:
                    self.error(table, f"{setter} ({seq[setter]}) must set the data of {action} "
                               f"({seq[action]}) before it runs")
        return seq

    def check_remove_existing(self, table, seq, order):
        rep = seq["RemoveExistingProducts"]
        validate, init = seq.get("InstallValidate"), seq.get("InstallInitialize")
        final = seq.get("InstallFinalize")
        if validate is not None and init is not None and validate < rep < init:
            return
        if final is not None and rep > final:
            return
        anchors = [seq[a] for a in ("InstallInitialize", "InstallExecute", "InstallExecuteAgain")
                   if a in seq and seq[a] < rep]
        if anchors and (final is None or rep < final):
            anchor = max(anchors)
            between = [a for a in order if anchor < seq[a] < rep and self.writes_script(a)]
            if not between:
                return
            self.error(table, f"RemoveExistingProducts ({rep}) follows {', '.join(between)}, "
                       "which write the installation script (ICE63: the upgrade fails)")
            return
        self.error(table, f"RemoveExistingProducts ({rep}) is where ICE63 forbids it")

    def check_same_version(self):
        version = version_key(self.properties.get("ProductVersion", "0"))
        code = self.properties.get("UpgradeCode", "").upper()
        conditions = " ".join(row["Condition"]
                              for row in export(self.msi, "LaunchCondition", self.tables))
        for row in export(self.msi, "Upgrade", self.tables):
            if row["UpgradeCode"].upper() != code:
                continue
            attributes = int(row["Attributes"] or 0)
            low, high = row["VersionMin"], row["VersionMax"]
            above = not low or version_key(low) < version or (
                version_key(low) == version and attributes & 0x100)
            below = not high or version_key(high) > version or (
                version_key(high) == version and attributes & 0x200)
            if not (above and below):
                continue
            if attributes & 0x2 == 0:
                return  # found and removed: replaced in place
            if re.search(r"NOT\s+" + re.escape(row["ActionProperty"]) + r"\b", conditions):
                return  # found and refused
        self.error("Upgrade", "no row finds an installed product of this same version: a "
                   "rebuild of it would install beside this one")

    def check_metrics_file(self, install):
        arguments = " ".join(row.get("Arguments", "")
                             for row in export(self.msi, "ServiceInstall", self.tables))
        if "[METRICSFILE]" not in arguments:
            return
        rows = {row["Action"]: row
                for row in export(self.msi, "InstallExecuteSequence", self.tables)}
        for setter, row in self.custom.items():
            if int(row["Type"]) & 0x3F != SET_PROPERTY or row["Target"].strip() != "[METRICSFILE]":
                continue
            action = row["Source"]
            if not self.in_script(action) or action not in install:
                continue
            condition = re.sub(r"\s+", " ", rows[action]["Condition"])
            if 'REMOVE="ALL"' not in condition or "NOT UPGRADINGPRODUCTCODE" not in condition:
                self.error("InstallExecuteSequence", f"{action} removes the metrics file under "
                           f"[{condition}]: only at an uninstall that is not an upgrade")
            elif install.get("StopServices", 0) >= install[action]:
                self.error("InstallExecuteSequence", f"{action} ({install[action]}) removes the "
                           "metrics file before StopServices: the service writes it again")
            return
        self.error("InstallExecuteSequence", "the service writes [METRICSFILE] but no in-script "
                   "action removes it at uninstall: windows_exporter would show its last "
                   "figures for ever")

    def check(self):
        sequences = {}
        for table in SEQUENCE_TABLES:
            if table in self.tables:
                sequences[table] = self.check_table(table)
        install = sequences.get("InstallExecuteSequence", {})
        for source, actions in TABLE_ACTIONS.items():
            if export(self.msi, source, self.tables):
                for action in actions:
                    if action not in install:
                        self.error("InstallExecuteSequence",
                                   f"the {source} table has rows but {action} is not sequenced")

        self.check_same_version()
        self.check_metrics_file(install)

        secure = set(filter(None, self.properties.get("SecureCustomProperties", "").split(";")))
        for row in export(self.msi, "AppSearch", self.tables):
            prop = row["Property"]
            if prop.isupper() and prop not in secure and prop not in PUBLIC_STANDARD_PROPERTIES:
                self.error("Property", f"{prop} is filled by AppSearch but is not in "
                           "SecureCustomProperties: the elevated install would not see it")
        hidden = set(filter(None, self.properties.get("MsiHiddenProperties", "").split(";")))
        names = set(self.properties)
        for table in ("ServiceInstall", "CustomAction"):
            for row in export(self.msi, table, self.tables):
                for value in row.values():
                    names.update(re.findall(r"\[([A-Za-z_][A-Za-z0-9_.]*)\]", value))
        for name in sorted(names):
            if "PASSWORD" in name.upper() and name not in hidden:
                self.error("Property", f"{name} looks like a password but is not in "
                           "MsiHiddenProperties: it would be written to the log")
        return self.errors


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = sys.argv[1]
    msi = sys.argv[2] if len(sys.argv) > 2 else None
    for tool in (["msiinfo"] if msi else ["msiinfo", "wixl"]):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (make deps installs it)")
            return 77
    with tempfile.TemporaryDirectory(prefix="quelmarin-msi-rules.") as work:
        if msi is None:
            msi = build_from_source(source, work)
        errors = Checker(msi).check()
    for error in errors:
        print(f"FAIL: {error}", file=sys.stderr)
    if errors:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
