#!/bin/sh
# The README's simulator example, run as a newcomer runs it from the root of
# a checkout, gets its answer from the simulator and leaves the checkout as
# git found it: the client's files, the log and the backup copy of the
# request (patient data) stay below build/, which git does not track.
# Usage: readme_example_test.sh SOURCE_DIR CLIENT GATEWAY
set -eu
source_dir=$1
client=$2
gateway=$3
. "$(dirname "$0")/common.sh"
skip_without git bash python3 timeout
make_work_dir readme

# A checkout of its own: the README, the example request and .gitignore,
# committed, and the programs where a build leaves them.
repo=$work/repo
mkdir -p "$repo/examples" "$repo/build"
cp "$source_dir/README.md" "$source_dir/.gitignore" "$repo/"
cp "$source_dir/examples/request.xml" "$repo/examples/"
ln -s "$client" "$repo/build/quelmarin"
ln -s "$gateway" "$repo/build/quelmarin-gateway"
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@example.invalid commit -qm checkout

# The example: the first indented block under "## The gateway simulator".
awk '/^## The gateway simulator/ { on = 1; next }
     on && /^    / { print; found = 1; next }
     on && found { exit }' "$source_dir/README.md" >"$work/example.sh"
grep -q 'build/quelmarin-gateway' "$work/example.sh" || fail "no simulator example in the README: $(cat "$work/example.sh")"
grep -q 'sleep 1; cat ' "$work/example.sh" || fail "the example no longer waits with 'sleep 1; cat': $(cat "$work/example.sh")"
# Run as written but for a free port instead of 9100, a wait for the answer
# instead of its second, and a wait for the client to end after it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s/9100/$port/g" \
    -e 's/sleep 1; cat \([^ ]*\)/i=0; while [ ! -s \1 ] \&\& [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; cat \1/' \
    "$work/example.sh" >"$work/run.sh"
echo wait >>"$work/run.sh"
status=0
(cd "$repo" && timeout 60 bash "$work/run.sh") >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the example exited with $status: $(cat "$work/out")"
# The simulator's answer, or the client's own should it have tried before
# the simulator listened: a response either way.
grep -q '<CodRtaGeneral>' "$work/out" || fail "the example printed no response: $(cat "$work/out")"
dirty=$(git -C "$repo" status --porcelain --untracked-files=all)
[ -z "$dirty" ] || fail "the example left files in the checkout: $dirty"
echo "OK"
