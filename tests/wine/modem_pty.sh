# Sourced by the Wine tests that need a COM port with modem lines. Linux ptys have none, and the
# sandboxes that run these tests have no serial port of their own to spare, so COM1 is a pty that
# echoes, with modem_lines.c preloaded into the Wine program to answer TIOCMGET on it as a UART
# does (CTS, DSR and DCD present).
#   modem_pty_start   builds the preload, starts the pty and maps COM1 to it; MODEM_ENV is then
#                     the environment (for env) that gives a Wine program the pty's modem lines
#   modem_wine_run EXE ARGS...  runs EXE under Wine with them
source "$(dirname "${BASH_SOURCE[0]}")/../tool_missing.sh"

modem_pty_start() {
    command -v cc >/dev/null || tool_missing "no C compiler for the modem-line preload"
    MODEM_WORK=$(mktemp -d)
    MODEM_PRELOAD="$MODEM_WORK/modem_lines.so"
    cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$MODEM_PRELOAD" \
        "$(dirname "${BASH_SOURCE[0]}")/modem_lines.c" -ldl
    coproc MODEM_ECHO { exec python3 "$(dirname "${BASH_SOURCE[0]}")/pty_echo.py"; }
    # The echo's coproc variables are gone once it has ended by itself (after 60 s).
    trap '[[ -n "${MODEM_ECHO[1]:-}" ]] && echo stop >&"${MODEM_ECHO[1]}" 2>/dev/null
          wait; rm -rf "$MODEM_WORK"' EXIT
    read -r MODEM_TTY <&"${MODEM_ECHO[0]}"
    wine_map_com 1 "$MODEM_TTY"
    MODEM_ENV=(LD_PRELOAD="$MODEM_PRELOAD" ORVA_MODEM_TTY="$MODEM_TTY")
}

modem_wine_run() {
    env "${MODEM_ENV[@]}" wine "$@" 2>>"$WINE_SERVER_LOG.stderr"
}
