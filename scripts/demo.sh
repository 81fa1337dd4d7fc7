#!/usr/bin/env bash
# Shows the client at work, on this machine only (127.0.0.1):
#   1. the gateway simulator answers a sample prescription;
#   2. with the simulator stopped, the client authorizes the next one itself
#      and queues it, to forward it once the gateway is back (every -P seconds).
# Usage: scripts/demo.sh [build-dir]. Leaves its files in <build-dir>/demo and
# nothing running; gives up after about 30 seconds.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
CLIENT_BIN="$BUILD/quelmarin"
GATEWAY_BIN="$BUILD/quelmarin-gateway"
DEMO="$BUILD/demo"
DEADLINE=$((SECONDS + 30))
CLIENT_PID=
GATEWAY_PID=

for program in "$CLIENT_BIN" "$GATEWAY_BIN"; do
    [[ -x $program ]] || { echo "demo: $program is missing (run make build)" >&2; exit 1; }
done

# Stops a child: SIGTERM, then SIGKILL if it is still there after 5 seconds.
stop() {
    local pid=$1 tries=50
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    stop "$CLIENT_PID"
    stop "$GATEWAY_PID"
}
trap cleanup EXIT

fail() {
    echo "demo: $*" >&2
    if [[ -f $DEMO/client.log ]]; then
        echo "--- last lines of $DEMO/client.log" >&2
        tail -n 20 "$DEMO/client.log" | latin1 >&2
    fi
    exit 1
}

# Files of the client are Latin-1; the terminal most likely is not.
latin1() { iconv -f ISO-8859-1 -t UTF-8 2>/dev/null || cat; }

# wait_until DESCRIPTION COMMAND...: polls until COMMAND succeeds or the
# demo's deadline passes.
wait_until() {
    local what=$1
    shift
    until "$@"; do
        ((SECONDS < DEADLINE)) || fail "gave up waiting for $what"
        sleep 0.1
    done
}

section() { printf '\n=== %s\n' "$*"; }

drop_request() {
    # Written under another name, then renamed: the client never sees half a file.
    cp "$SOURCE/examples/request.xml" "$DEMO/in/$1.part"
    mv "$DEMO/in/$1.part" "$DEMO/in/$1"
}

# The log lines worth reading, from line $1 of the log on.
show_log() {
    tail -n "+$1" "$DEMO/client.log" |
        grep -a -E 'Envio hacia el Gateway|Recibio del Gateway|conectandose al gateway|SOCKET_Open connect|TestConnection conectandose|Quelmarin_Process (SOCKET|tardo|no existe)|GenAutoResponse (Entry|Exit)|EnviarRecetasPreautorizadas (Envio|Recibio|Exit)' |
        latin1
}

rm -rf "$DEMO"
mkdir -p "$DEMO/in" "$DEMO/out" "$DEMO/backup"

section "Starting the gateway simulator on 127.0.0.1"
"$GATEWAY_BIN" --port 0 --port-file "$DEMO/gateway.port" --scenario approve \
    --record "$DEMO/gateway.packets" >"$DEMO/gateway.out" 2>&1 &
GATEWAY_PID=$!
wait_until "the simulator's port" test -s "$DEMO/gateway.port"
PORT=$(cat "$DEMO/gateway.port")
echo "listening on 127.0.0.1:$PORT"

section "Starting the client (terminal CAJA1, gateway and connectivity test on 127.0.0.1:$PORT)"
(
    cd "$DEMO"
    exec "$CLIENT_BIN" -n CLI1 -r in -o out -b backup -t CAJA1 \
        -g "127.0.0.1:$PORT" -i "127.0.0.1:$PORT" -C 2 -R 5 -T 1000 -p -1 \
        -l client.log,0,80 >client.out 2>&1
) &
CLIENT_PID=$!
wait_until "the client to start" grep -qs 'Quelmarin_Process Entry' "$DEMO/client.log"

section "1. Dropping examples/request.xml as in/receta-0001.xml"
drop_request receta-0001.xml
wait_until "out/receta-0001.xml" test -f "$DEMO/out/receta-0001.xml"
echo "--- out/receta-0001.xml (the request with the gateway's answer)"
latin1 <"$DEMO/out/receta-0001.xml"
echo "--- client.log, gateway traffic"
show_log 1
LOGGED=$(wc -l <"$DEMO/client.log")

section "2. Gateway stopped: the client answers by itself"
stop "$GATEWAY_PID"
GATEWAY_PID=
drop_request receta-0002.xml
wait_until "out/receta-0002.xml" test -f "$DEMO/out/receta-0002.xml"
echo "--- out/receta-0002.xml, the answer (authorization number of the client's own)"
grep -a -E '<Rta>|<NroReferencia>[GI]' "$DEMO/out/receta-0002.xml" | latin1
echo "--- client.log"
show_log $((LOGGED + 1))
echo "--- trxautoresp.txt, the queue of the client's own authorizations (forwarded to the"
echo "    gateway every -P seconds once it is back; -p -1 keeps that off in this demo)"
cut -c 1-100 "$DEMO/trxautoresp.txt" | sed 's/$/ .../'
section "Stopping the client with in/QUELMARINSTOP.tmp"
touch "$DEMO/in/QUELMARINSTOP.tmp"
wait_until "the client to stop" bash -c "! kill -0 $CLIENT_PID 2>/dev/null"
wait "$CLIENT_PID" || fail "the client ended with status $?"
CLIENT_PID=
echo "stopped. Everything is in $DEMO (client.log, out/, backup/, gateway.packets)."
