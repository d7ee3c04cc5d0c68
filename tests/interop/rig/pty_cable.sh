# Sourced by the interop tests that put a program on a pty end of the virtual null-modem.
#   start_pty_cable   ends the cable of the last scenario (if any) and starts a new one with two
#                     pty ends: CABLE is its pid, A and B its ends. Needs NULLMODEM and WORK.
start_pty_cable() {
    [[ -n "${CABLE:-}" ]] && { kill "$CABLE"; wait "$CABLE" 2>/dev/null; }
    "$NULLMODEM" --a pty --b pty >"$WORK/cable.out" 2>"$WORK/cable.err" &
    CABLE=$!
    for _ in $(seq 100); do
        grep -q '^READY' "$WORK/cable.out" && break
        sleep 0.05
    done
    read -r _ A B <"$WORK/cable.out"
    A=${A#a=}
    B=${B#b=}
}
