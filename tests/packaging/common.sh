# Helpers shared by the packaging tests (sourced).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip_without() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIP: $tool is not installed (make deps installs it)"
            exit 77
        fi
    done
}

# A scratch directory removed on exit; the variable `work` names it.
make_work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/quelmarin-$1.XXXXXX")
    trap 'cleanup' EXIT
}

client_pid=
cleanup() {
    if [ -n "$client_pid" ]; then
        kill -KILL "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false at the limit.
wait_for() {
    limit=$(($1 * 20))
    shift
    while [ "$limit" -gt 0 ]; do
        if "$@"; then
            return 0
        fi
        sleep 0.05
        limit=$((limit - 1))
    done
    return 1
}

contains() {
    [ -f "$1" ] && grep -q "$2" "$1"
}

# wait_for_exit SECONDS: the client's exit status, or fails at the limit.
wait_for_exit() {
    wait_for "$1" sh -c "! kill -0 $client_pid 2>/dev/null" || fail "the client did not exit within $1 s"
    status=0
    wait "$client_pid" || status=$?
    client_pid=
    return "$status"
}
