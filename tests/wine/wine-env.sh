# Shared by the Wine test scripts: one prefix in the build tree per test run, and a wineserver
# that we start ourselves, with its output kept out of the test log (it writes thousands of
# lines when a pty it serves hangs up).
#   WINE_PREFIX_DIR  the prefix (default: <build>/wine-prefix, next to this build's programs)

source "$(dirname "${BASH_SOURCE[0]}")/../tool_missing.sh"

wine_skip_unless_available() {
    if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
        tool_missing "Wine is not installed (Debian packages wine and wine64)"
    fi
}

wine_use_prefix() {
    export WINEPREFIX="$1"
    export WINEDEBUG=-all
    export WINEARCH=win64
    # No Mono or Gecko installer dialogs in a fresh prefix.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export WINE_SERVER_LOG="$WINEPREFIX.server.log"
}

# Starts the prefix's wineserver; it stays for 30 s after its last client, so that a test that
# dies cannot leave it behind for good.
wine_start_server() {
    wineserver -p30 >>"$WINE_SERVER_LOG" 2>&1 </dev/null || true  # already running
}

wine_stop_server() {
    wineserver -k >>"$WINE_SERVER_LOG" 2>&1 </dev/null || true
    wineserver -w >>"$WINE_SERVER_LOG" 2>&1 </dev/null || true
}

# Maps COMn to a device path through the registry. Wine rewrites dosdevices/comN at every start
# (pointing it at the host's ttyS ports), so the symlink alone would reach a real port. The
# server is restarted so that the mapping is read.
wine_map_com() {
    local n="$1" path="$2"
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$path" /f \
        >>"$WINE_SERVER_LOG" 2>&1 </dev/null
    wine_stop_server
    wine_start_server
}

# wine_run EXE ARGS...: the program's own output only (Wine's notices go to the server log).
wine_run() {
    wine "$@" 2>>"$WINE_SERVER_LOG.stderr"
}
