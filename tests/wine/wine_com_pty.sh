#!/usr/bin/env bash
# wine_com_pty.sh EXE: COM1 mapped to a pty that echoes, then EXE run under Wine.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
coproc ECHO { exec python3 "$(dirname "$0")/pty_echo.py"; }
trap 'echo stop >&"${ECHO[1]}" 2>/dev/null || true; wait' EXIT
read -r pty <&"${ECHO[0]}"
wine_map_com 1 "$pty"
wine_run "$1"
