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
wine_run "$exe" "$@"
