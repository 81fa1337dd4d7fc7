#!/bin/sh
# The manual page renders without a warning from man or groff, and describes
# every option the client's own usage text lists.
# Usage: manual_page_test.sh PAGE CLIENT
set -eu
page=$1
client=$2

if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
    echo "SKIP: man or groff is not installed (make deps installs man-db and groff-base)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quelmarin-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" >"$work/rendered" 2>"$work/man.err" ||
    fail "man exited with $?: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man warned: $(cat "$work/man.err")"
groff -man -ww -z "$page" 2>"$work/groff.err" || fail "groff exited with $?"
[ ! -s "$work/groff.err" ] || fail "groff warned: $(cat "$work/groff.err")"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" SIGNALS EXAMPLES; do
    grep -q "^$section\$" "$work/rendered" || fail "no section $section"
done

# Each option of the usage text has an entry of its own in OPTIONS: a line
# that begins with it, indented like the other entries.
"$client" --help >"$work/help"
options=$(sed -n 's/^  \(-[A-Za-z]\|--[a-z-]*\)\( .*\)\{0,1\}$/\1/p' "$work/help")
[ "$(echo "$options" | wc -l)" -ge 10 ] || fail "could not read the options from --help: $options"
for option in $options; do
    sed -n '/^OPTIONS$/,/^FILES$/p' "$work/rendered" | grep -q "^       $option\( \|\$\)" ||
        fail "option $option of --help has no entry in the manual page"
done
echo "OK:" $(printf "%s " $options)
