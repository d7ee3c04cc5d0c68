#!/usr/bin/env bash
# wine_orva_cts_hold.sh ORVA_EXE: `orva.exe 1 S` on a COM1 whose CTS reads low from the start
# (modem_pty.sh, with DSR and DCD only): the SYNC waits in the ring through every try, and the
# console explains the hold once, about 2 s in, before the tries' first mark. The ticks run ten
# times faster, so the 38 tries and the ending take about 15 s.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
source "$(dirname "$0")/modem_pty.sh"
wine_skip_unless_available
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
modem_pty_start
out="$MODEM_WORK/out"
printf 'held by CTS' >"$MODEM_WORK/HELD.TXT"
note="CTS low: the peer is holding transmission"
status=0
# TIOCM_DSR 0x100 and TIOCM_CAR 0x040: no TIOCM_CTS.
(cd "$MODEM_WORK" && timeout -s KILL 50 env "${MODEM_ENV[@]}" ORVA_MODEM_LINES=$((0x100 | 0x040)) \
    ORVA_TICK_SCALE=10 wine "$1" 1 S HELD.TXT >"$out" </dev/null 2>>"$WINE_SERVER_LOG.stderr") ||
    status=$?
tr -d '\r' <"$out" | sed 's/^/    /'
echo "exit $status"
failures=0
if ((status == 137)); then
    echo "FAIL: still running after 50 s, killed"
    failures=1
elif ((status != 1)); then
    echo "FAIL: exit $status, where the unanswered tries end with 1"
    failures=1
fi
notes=$(tr -d '\r' <"$out" | grep -cxF -- "$note" || true)
if ((notes != 1)); then
    echo "FAIL: \"$note\" shown $notes times, not once"
    failures=1
fi
# The note comes inside the first try (36 of its 54 ticks), so no mark precedes it.
before=$(tr -d '\r' <"$out" | sed -n "1,/^$note\$/p")
if ((notes == 1)) && grep -qF '@' <<<"$before"; then
    echo "FAIL: a try's mark came before the note"
    failures=1
fi
tr -d '\r' <"$out" | grep -qF '@@' || { echo "FAIL: no row of tries' marks"; failures=1; }
((failures == 0))
