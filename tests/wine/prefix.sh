#!/usr/bin/env bash
# prefix.sh create|stop DIR: a fresh Wine prefix for this test run, or its server stopped.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
wine_use_prefix "$2"
case "$1" in
    create)
        wine_stop_server
        rm -rf "$WINEPREFIX" "$WINE_SERVER_LOG" "$WINE_SERVER_LOG.stderr"
        mkdir -p "$WINEPREFIX"
        wine_start_server
        started=$(date +%s%N)
        wineboot -i >>"$WINE_SERVER_LOG" 2>&1 </dev/null
        echo "prefix $WINEPREFIX ready in $((($(date +%s%N) - started) / 1000000)) ms"
        ;;
    stop)
        wine_stop_server
        ;;
esac
