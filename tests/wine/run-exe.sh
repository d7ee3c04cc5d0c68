#!/usr/bin/env bash
# run-exe.sh EXE [ARGS...]: runs a Windows test program under Wine in the run's prefix.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
exe="$1"
shift
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
wine_start_server
errors="$WINE_SERVER_LOG.stderr"
seen=$({ wc -l <"$errors"; } 2>/dev/null || echo 0)
status=0
wine_run "$exe" "$@" || status=$?
# Wine's own client losing its server ("wine client error: ... Bad file descriptor") fails the
# run after the program has finished; that is not the program's failure, so a test program
# (which only reads and asserts) runs once more. Any other failure stands.
if ((status != 0)) && grep -q '^wine client error' < <(tail -n +"$((seen + 1))" "$errors" 2>/dev/null); then
    echo "Wine's client lost its server (exit $status): running once more"
    wine_start_server
    status=0
    wine_run "$exe" "$@" || status=$?
fi
exit "$status"
