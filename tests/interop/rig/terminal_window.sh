# Sourced by the tests that run orva inside a terminal program in a tmux window. Set PROGRAM
# (the terminal program, also the tmux window's name) and HERE first.
#   pane            what the window shows (joined lines, 500 lines back)
#   wait_pane T S   waits (bounded, S seconds) until the window shows text T
#   keys ...        types into the window (tmux send-keys)
#   fail ...        records a failure; $status is then 1
#   start_pty_cable (rig/pty_cable.sh)
source "$HERE/../tool_missing.sh"
source "$HERE/rig/pty_cable.sh"
command -v "$PROGRAM" >/dev/null || tool_missing "$PROGRAM is not installed (scripts/test installs it)"
command -v tmux >/dev/null || tool_missing "tmux is not installed (scripts/test installs it)"

WORK="$(mktemp -d)"
TMUX_SOCKET="orva-$PROGRAM-$$"
CABLE=""
PLAIN=""
cleanup() {
    tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null
    [[ -n "$PLAIN" ]] && kill "$PLAIN" 2>/dev/null
    [[ -n "$CABLE" ]] && kill "$CABLE" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
# Both ends time their waits alike, a little faster than real time.
export ORVA_TICK_SCALE=4
export ORVA_LOCK_DIR="$WORK/locks"
mkdir -p "$ORVA_LOCK_DIR"

pane() { tmux -L "$TMUX_SOCKET" capture-pane -p -J -S -500 -t "$PROGRAM"; }
wait_pane() {
    local text="$1" seconds="$2"
    for _ in $(seq $((seconds * 10))); do
        pane | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}
keys() { tmux -L "$TMUX_SOCKET" send-keys -t "$PROGRAM" "$@"; }
