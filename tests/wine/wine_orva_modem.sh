#!/usr/bin/env bash
# wine_orva_modem.sh ORVA_EXE: `orva.exe 1 X` on a COM1 with modem lines (modem_pty.sh) opens the
# port, shows its parameters and ends normally, as it does on a pty without them; a close that
# waits for the modem-event wait would never end, so the run is bounded (well inside the 60 s
# that the pty's echo lasts: its end would end the wait too).
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
source "$(dirname "$0")/modem_pty.sh"
wine_skip_unless_available
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
modem_pty_start
out="$MODEM_WORK/out"
started=$(date +%s%N)
status=0
timeout -s KILL 30 env "${MODEM_ENV[@]}" wine "$1" 1 X >"$out" </dev/null \
    2>>"$WINE_SERVER_LOG.stderr" || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
tr -d '\r' <"$out" | sed 's/^/    /'
echo "exit $status after $elapsed_ms ms"
failures=0
if ((status == 137)); then
    echo "FAIL: still running after 30 s, killed"
    failures=1
elif ((status != 0)); then
    echo "FAIL: exit $status"
    failures=1
fi
for line in "Using Com1 parameters =38400N81" "N Normal End"; do
    tr -d '\r' <"$out" | grep -qxF -- "$line" || { echo "FAIL: no line \"$line\""; failures=1; }
done
if ((elapsed_ms > 10000)); then
    echo "FAIL: took $elapsed_ms ms (a pty without modem lines takes about 1 s)"
    failures=1
fi
((failures == 0))
