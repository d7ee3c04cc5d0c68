#!/usr/bin/env bash
# pyserial's RFC 2217 client against orva-nullmodem: the default open, ends whose rates differ
# garbling the data, rate read back, data both ways, a break, and CTS/CD following the far
# end's RTS/DTR. One session: the cable ends (--once) when both have closed.
# Usage: pyserial_rfc2217.sh ORVA_BINARY NULLMODEM_BINARY
set -uo pipefail
source "$(dirname "$0")/../tool_missing.sh"
NULLMODEM="$2"
# Debian's python3-serial lives with the system interpreter, not with whatever python3 is first.
PYTHON=/usr/bin/python3
if [[ ! -x $PYTHON ]]; then
    tool_missing "$PYTHON is missing (pyserial check needs Debian's python3-serial)"
fi
if ! why=$($PYTHON -c 'import serial.rfc2217' 2>&1); then
    tool_missing "$PYTHON cannot import serial.rfc2217 (install python3-serial): ${why##*$'\n'}"
fi

work=$(mktemp -d)
trap 'kill "$cable" 2>/dev/null; rm -rf "$work"' EXIT
"$NULLMODEM" --rate 57600 --format N81 --once --timeout 60 --verbose >"$work/out" 2>"$work/err" &
cable=$!
for _ in $(seq 100); do
    grep -q '^READY' "$work/out" && break
    sleep 0.05
done
read -r ready a b <"$work/out" || true
if [[ ${ready:-} != READY ]]; then
    echo "FAIL: no READY line from orva-nullmodem"; cat "$work/err"; exit 1
fi
a=${a#a=}
b=${b#b=}
echo "cable: a=$a b=$b"

$PYTHON - "$a" "$b" <<'PYEOF'
import sys, time
import serial

url_a, url_b = sys.argv[1], sys.argv[2]
failures = []

def check(what, ok):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)

def settle(predicate, seconds=3.0):
    # Notifications travel on their own time: look again until they have come.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()

# pyserial's defaults ask for 9600 8N1 and check every answer against what was asked: the end
# takes the rate it is given.
a = serial.serial_for_url(url_a, timeout=3)
check("the default open works, baudrate reads back %d" % a.baudrate, a.baudrate == 9600)
# b asks for the modem state on each read (the server answers polls); a relies on notices.
b = serial.serial_for_url(url_b + "?poll_modem", baudrate=57600, timeout=3)

# a at 9600, b at the cable's 57600: what crosses arrives garbled, each byte inverted.
a.write(b"\x12AB")
got = b.read(3)
check("9600 -> 57600 arrives garbled (got %r)" % got, got == b"\xed\xbe\xbd")
b.write(b"\x00\xff")
got = a.read(2)
check("57600 -> 9600 arrives garbled (got %r)" % got, got == b"\xff\x00")

a.baudrate = 57600
check("both ends open at 57600, baudrate reads back %d/%d" % (a.baudrate, b.baudrate),
      a.baudrate == 57600 and b.baudrate == 57600)

data = bytes(range(256)) * 8
a.write(data)
got = b.read(len(data))
check("a -> b: %d bytes, every value incl. 0xFF, intact" % len(data), got == data)
back = b"reply \xff\xfe\x00 from b"
b.write(back)
got = a.read(len(back))
check("b -> a: %r intact" % back, got == back)

a.send_break(0.25)
got = b.read(1)
check("a break arrives at b as one NUL byte (got %r)" % got, got == b"\x00")
a.write(b"after")
got = b.read(5)
check("data after the break follows it (got %r)" % got, got == b"after")

check("b sees CTS and CD while a holds RTS and DTR on",
      settle(lambda: b.cts and b.cd and b.dsr))
a.rts = False
check("a RTS off: b sees CTS off, CD still on", settle(lambda: not b.cts and b.cd))
a.dtr = False
check("a DTR off: b sees CD and DSR off", settle(lambda: not b.cd and not b.dsr))
a.rts = True
check("a RTS on: b sees CTS on again", settle(lambda: b.cts))
a.dtr = True
check("a DTR on: b sees CD on again", settle(lambda: b.cd and b.dsr))
b.rts = False
b.dtr = False
check("b RTS/DTR off: a sees CTS and CD off", settle(lambda: not a.cts and not a.cd))
b.rts = True
b.dtr = True
check("b RTS/DTR on: a sees CTS and CD on", settle(lambda: a.cts and a.cd))

a.close()
b.close()
sys.exit(1 if failures else 0)
PYEOF
rc=$?
status=0
for _ in $(seq 100); do
    kill -0 "$cable" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$cable" 2>/dev/null; then
    echo "FAIL: orva-nullmodem --once still runs after both ends were closed"; rc=1
else
    wait "$cable"; status=$?
    [[ $status -eq 0 ]] || { echo "FAIL: orva-nullmodem ended with status $status"; rc=1; }
    [[ $status -eq 0 ]] && echo "ok:   orva-nullmodem ended by itself once both ends had closed"
fi
[[ $rc -eq 0 ]] || { echo "--- orva-nullmodem stderr:"; cat "$work/err"; }
exit $rc
