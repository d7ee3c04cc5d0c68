#!/usr/bin/env bash
# wine_com_modem.sh EXE: COM1 mapped to a pty with modem lines (modem_pty.sh), then EXE run under
# Wine.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
source "$(dirname "$0")/modem_pty.sh"
wine_skip_unless_available
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
modem_pty_start
modem_wine_run "$1"
