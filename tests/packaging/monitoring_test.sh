#!/bin/sh
# The shipped monitoring examples: the alert rules pass promtool's check and
# its unit tests (series that fire and series that do not), the dashboard is
# JSON, and every quelmarin_ metric the rules and the dashboard name is one
# the client writes.
# Usage: monitoring_test.sh MONITORING_DIR CLIENT
set -eu
monitoring=$1
client=$2
. "$(dirname "$0")/common.sh"
skip_without promtool python3
make_work_dir monitoring

promtool check rules "$monitoring/quelmarin.rules.yml" >"$work/check.out" 2>&1 ||
    fail "promtool check rules: $(cat "$work/check.out")"
(cd "$monitoring" && promtool test rules quelmarin.rules.test.yml) >"$work/test.out" 2>&1 ||
    fail "promtool test rules: $(cat "$work/test.out")"

# What the client writes: the names of its families.
mkdir "$work/wd"
status=0
"$client" --status --format prometheus --workdir "$work/wd" >"$work/metrics.prom" 2>"$work/status.err" ||
    status=$?
[ "$status" -eq 0 ] || fail "--status --format prometheus exited $status: $(cat "$work/status.err")"
promtool check metrics <"$work/metrics.prom" >"$work/lint.out" 2>&1 ||
    fail "promtool check metrics: $(cat "$work/lint.out")"
[ ! -s "$work/lint.out" ] || fail "promtool check metrics says: $(cat "$work/lint.out")"
sed -n 's/^# TYPE \(quelmarin_[a-z_]*\) .*/\1/p' "$work/metrics.prom" | sort >"$work/written"

python3 - "$monitoring" "$work/written" <<'PY' || exit 1
import json, re, sys
monitoring, written = sys.argv[1], set(open(sys.argv[2]).read().split())
dashboard = json.load(open(monitoring + "/quelmarin-dashboard.json"))
exprs = []
def walk(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("expr", "definition") and isinstance(value, str):
                exprs.append(value)
            elif key == "query" and isinstance(value, str):
                exprs.append(value)
            else:
                walk(value)
    elif isinstance(node, list):
        for item in node:
            walk(item)
walk(dashboard)
rules = open(monitoring + "/quelmarin.rules.yml").read()
exprs += re.findall(r"^\s*expr:\s*(.*)$", rules, re.M)
unknown = set()
for expr in exprs:
    for name in re.findall(r"\bquelmarin_[a-z_]+", expr):
        if name not in written:
            unknown.add(name)
if unknown:
    print("FAIL: named but never written: " + ", ".join(sorted(unknown)), file=sys.stderr)
    sys.exit(1)
if len(exprs) < 10:
    print("FAIL: found only %d queries" % len(exprs), file=sys.stderr)
    sys.exit(1)
print("OK: %d queries, every metric written by the client" % len(exprs))
PY
