#!/usr/bin/env bash
# wine_console_interrupt.sh EXE: the keyboard's real console calls under Wine, with standard
# input a pipe, a file and /dev/null, and SIGINT to the Wine process as Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
wine_start_server
exe="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect WHAT FILE TEXT...
    local what="$1" file="$2"
    shift 2
    for line in "$@"; do
        if ! tr -d '\r' <"$file" | grep -qxF -- "$line"; then  # Wine's stdout ends lines CR LF
            echo "FAIL: $what: no line \"$line\" in:"
            sed 's/^/    /' "$file"
            failures=$((failures + 1))
            return
        fi
    done
    echo "ok: $what"
}

# A pipe that brings two keys, then ESC a little later: the wait must wake for it.
(sleep 0.5; printf 'ab\033') | wine_run "$exe" >"$work/pipe" || true
expect "piped input" "$work/pipe" "interactive=0" "keys=ab" "ESC"

printf 'k\033' >"$work/keys"
wine_run "$exe" <"$work/keys" >"$work/file" || true
expect "input from a file" "$work/file" "interactive=0" "keys=k" "ESC"

# /dev/null is FILE_TYPE_CHAR under Wine but no console: no keys, and Ctrl-C still gives ESC.
# A script's background jobs ignore SIGINT unless told otherwise.
env --default-signal=INT wine "$exe" </dev/null >"$work/null" 2>>"$WINE_SERVER_LOG.stderr" &
pid=$!
for _ in $(seq 100); do grep -q READY "$work/null" 2>/dev/null && break; sleep 0.05; done
started=$(date +%s%N)
kill -INT "$pid"
wait "$pid" || true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
expect "SIGINT with /dev/null as input" "$work/null" "interactive=0" "keys=" "ESC"
if ((elapsed_ms > 3000)); then
    echo "FAIL: the interrupt took $elapsed_ms ms to end the wait"
    failures=$((failures + 1))
fi
((failures == 0))
