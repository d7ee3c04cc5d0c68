#!/usr/bin/env bash
# The kit's RFC 2217 client against ser2net serving one end of a pty pair (a python peer holds
# the other end and echoes). Checks the rate read back through the real orva, the carrier
# test with and without "local", and data both ways through the kit (test_ser2net_link).
set -u
ORVA="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../tool_missing.sh"
LINK_TEST="$(dirname "$ORVA")/tests/test_ser2net_link"
SER2NET="$(command -v ser2net || echo /usr/sbin/ser2net)"
PYTHON=/usr/bin/python3

[[ -x "$SER2NET" ]] || tool_missing "ser2net is not installed (scripts/test installs it)"
[[ -x "$PYTHON" ]] || tool_missing "$PYTHON is missing (it makes the pty pair)"
[[ -x "$LINK_TEST" ]] || { echo "FAIL: $LINK_TEST is not built"; exit 1; }

WORK="$(mktemp -d)"
PEER_PID=""
S2N_PID=""
cleanup() {
    [[ -n "$S2N_PID" ]] && kill "$S2N_PID" 2>/dev/null
    [[ -n "$PEER_PID" ]] && kill "$PEER_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- ser2net log:"; cat "$WORK/ser2net.log" 2>/dev/null
    exit 1
}

"$PYTHON" "$HERE/pty_peer.py" "$WORK/received" 240 >"$WORK/slave" &
PEER_PID=$!
for _ in $(seq 50); do [[ -s "$WORK/slave" ]] && break; sleep 0.1; done
SLAVE="$(cat "$WORK/slave")"
[[ -n "$SLAVE" ]] || fail "the pty peer printed no slave path"

# A free port, away from ser2net's defaults (2000, 2001, 3000, 3001).
PORT="$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
FORMAT=115200n81
PARAMS=115200N81
cat >"$WORK/ser2net.yaml" <<YAML
connection: &c1
  accepter: telnet(rfc2217),tcp,127.0.0.1,$PORT
  connector: serialdev,$SLAVE,$FORMAT,local
YAML
"$SER2NET" -n -d -u -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" >"$WORK/ser2net.log" 2>&1 &
S2N_PID=$!
listening=0
for _ in $(seq 50); do
    if "$PYTHON" -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2).close()" 2>/dev/null; then
        listening=1; break
    fi
    sleep 0.1
done
((listening)) || fail "ser2net does not listen on 127.0.0.1:$PORT"
NAME="rfc2217://127.0.0.1:$PORT"
echo "$("$SER2NET" -v 2>&1 | head -1) serves $SLAVE on $NAME"

# 1. The real program reads the rate and format back; "local" makes the carrier test pass.
out="$(ORVA_COM1="$NAME?local" timeout 30 "$ORVA" 1 X </dev/null 2>&1)"; status=$?
echo "$out" | grep -qF "Using Com1 parameters =$PARAMS" || fail "no parameters line for $PARAMS: $out"
echo "$out" | grep -qF "N Normal End" || fail "no normal end: $out"
((status == 0)) || fail "orva 1 X with local ended with status $status"
echo "ok: orva 1 X over ser2net shows $PARAMS and ends normally"

# 2. ser2net reports no carrier for a pty: without "local" the run ends at the carrier test.
out="$(ORVA_COM1="$NAME" timeout 30 "$ORVA" 1 X </dev/null 2>&1)"; status=$?
echo "$out" | grep -qF "Using Com1 parameters =$PARAMS" || fail "no parameters line: $out"
echo "$out" | grep -qF "No carrier found" || fail "carrier not missing without local: $out"
((status == 1)) || fail "orva 1 X without local ended with status $status"
echo "ok: without local the carrier test fails (status 1)"

# 3. Data both ways through the kit: the peer echoes; what it received is compared here too.
: >"$WORK/received"
ORVA_SER2NET_NAME="$NAME?local" ORVA_SER2NET_PARAMS="$PARAMS" timeout 60 "$LINK_TEST" \
    || fail "test_ser2net_link failed"
expected="$("$PYTHON" -c 'import sys; sys.stdout.write(bytes(i % 256 for i in range(4096)).hex())')"
got="$("$PYTHON" -c 'import sys; sys.stdout.write(open(sys.argv[1], "rb").read().hex())' "$WORK/received")"
[[ "$got" == "$expected" ]] || fail "the pty end received $(( ${#got} / 2 )) bytes, not the 4096 sent"
echo "ok: 4096 bytes reached the pty end unchanged and came back"
echo "PASS"
