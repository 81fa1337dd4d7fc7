#!/usr/bin/env bash
# Shows the client at work, on this machine only (127.0.0.1):
#   1. the gateway simulator answers a sample prescription;
#   2. with the simulator stopped, the client authorizes the next one itself
#      and queues it, to forward it once the gateway is back (every -P seconds).
# Each part ends with what it showed, in plain words.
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

# The gateway traffic of the log, from line $1 on: what went out and what came back.
show_traffic() {
    tail -n "+$1" "$DEMO/client.log" |
        grep -a -E 'Envio hacia el Gateway|Recibio del Gateway' |
        cut -f 3- | cut -c 1-150 | sed 's/$/ .../' | latin1
}

# The text of the last element named $2 in file $1.
last_element() {
    grep -a -o "<$2>[^<]*</$2>" "$1" | tail -n 1 | sed -e "s/<$2>//" -e "s/<\/$2>//" | latin1
}

# Says in plain words what the response file $1 holds.
explain_response() {
    local file=$1 code text reference
    code=$(last_element "$file" CodRtaGeneral)
    text=$(sed -n '/<Rta>/,/<\/Rta>/p' "$file" | grep -a -o '<Descripcion>[^<]*</Descripcion>' |
        head -n 1 | sed -e 's/<[^>]*>//g' | latin1)
    reference=$(last_element "$file" NroReferencia)
    echo "    CodRtaGeneral:  $code"
    echo "    Descripcion:    $text"
    echo "    NroReferencia:  $reference   (the last NroReferencia is the answer's; the first is"
    echo "                    the request's own)"
    if [[ $reference =~ ^[GI][0-9]{11}$ ]]; then
        echo "  In plain words: the CLIENT authorized this prescription by itself, with a number"
        echo "  of its own (G or I, the year, a 7-digit sequence), and queued the request to"
        echo "  forward it to the gateway later. CodRtaGeneral 01 with such a number is not a"
        echo "  rejection: it means \"authorized by the client, queued for forwarding\"."
    elif [[ $code == 00 ]]; then
        echo "  In plain words: the GATEWAY validated the prescription (CodRtaGeneral 00); each"
        echo "  Item carries its CodRta, MensajeRta and the amounts the gateway set."
    else
        echo "  In plain words: the gateway rejected the prescription: $text"
    fi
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

section "1. Dropping examples/request.xml as in/receta-0001.xml (written, then renamed)"
drop_request receta-0001.xml
wait_until "out/receta-0001.xml" test -f "$DEMO/out/receta-0001.xml"
wait_until "the answer in the log" grep -qa 'Recibio del Gateway' "$DEMO/client.log"
echo "--- what went to the gateway 127.0.0.1:$PORT and what it answered (client.log)"
show_traffic 1
echo "--- out/receta-0001.xml, the request document with the answer written into it:"
explain_response "$DEMO/out/receta-0001.xml"
LOGGED=$(wc -l <"$DEMO/client.log")

section "2. Gateway stopped: the client answers by itself"
stop "$GATEWAY_PID"
GATEWAY_PID=
drop_request receta-0002.xml
wait_until "out/receta-0002.xml" test -f "$DEMO/out/receta-0002.xml"
echo "--- the only gateway configured (-g 127.0.0.1:$PORT) refused the connection, and so did"
echo "    the connectivity test host (-i 127.0.0.1:$PORT): no Internet either, hence letter I."
echo "--- out/receta-0002.xml:"
explain_response "$DEMO/out/receta-0002.xml"
echo "--- trxautoresp.txt, the queue: $(wc -l <"$DEMO/trxautoresp.txt") request(s) waiting to be"
echo "    forwarded to the gateway once it is back (every -P seconds; -p -1 keeps that off in"
echo "    this demo). The record ends with the client's number as the last G52:"
cut -c 1-60 "$DEMO/trxautoresp.txt" | sed 's/$/ .../'
tail -c 40 "$DEMO/trxautoresp.txt" | sed 's/^/    ... /'
section "Stopping the client with in/QUELMARINSTOP.tmp"
touch "$DEMO/in/QUELMARINSTOP.tmp"
wait_until "the client to stop" bash -c "! kill -0 $CLIENT_PID 2>/dev/null"
wait "$CLIENT_PID" || fail "the client ended with status $?"
CLIENT_PID=
echo "stopped. Everything is in $DEMO (client.log, out/, backup/, gateway.packets)."
