#!/usr/bin/env bash
# wine_e2e.sh ORVA_EXE LINUX_ORVA NULLMODEM: orva.exe under Wine against the Linux orva over the
# null-modem: a batch from Windows to Linux and one back (files identical, the logs as a Linux
# pair writes them) with orva.exe on COM1 mapped to a pty, on ORVA_COM1=rfc2217:// (the
# null-modem's RFC 2217 end) and on ORVA_COM1=tcp://...?local (a raw TCP port bridged to a pty
# end), and 3 MB each way with both sides on RFC 2217 ends of an unpaced cable; ESC from piped
# input, and SIGINT to the Wine process as Ctrl-C; and ESC and Ctrl-C in the middle of a file on
# either side, both on RFC 2217 ends, which carry the break to the other side.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
exe="$1" linux="$2" nullmodem="$3"
for program in "$linux" "$nullmodem"; do
    [[ -x "$program" ]] || { echo "SKIP: no Linux build at $program"; exit 77; }
done
wine_use_prefix "$WINE_PREFIX_DIR"
[[ -d "$WINEPREFIX/drive_c/windows" ]] || { echo "no Wine prefix at $WINEPREFIX"; exit 1; }
wine_start_server
work=$(mktemp -d)
cable_pid=""
bridge_pid=""
trap '[[ -n "$cable_pid" ]] && kill "$cable_pid" 2>/dev/null
      [[ -n "$bridge_pid" ]] && kill "$bridge_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# start_cable [KIND]: a cable for one session. B is the Linux side's pty; the Windows side is on
# COM1 mapped to the other pty (pty, the default), or WIN_PORT names the null-modem's RFC 2217
# end (rfc2217) or a TCP port bridged to the other pty (tcp). KIND unpaced: both sides on RFC
# 2217 ends of a cable that relays as fast as it can, so that rings and sockets fill.
start_cable() {
    local kind="${1:-pty}"
    local -a ends=(--a pty --b pty)
    [[ "$kind" == rfc2217 ]] && ends=(--a rfc2217 --b pty)
    [[ "$kind" == unpaced ]] && ends=(--a rfc2217 --b rfc2217 --unpaced)
    [[ "$kind" == both-rfc2217 ]] && ends=(--a rfc2217 --b rfc2217)
    exec {cable_out}< <(exec "$nullmodem" "${ends[@]}" --once 2>&1)
    cable_pid=$!
    local line
    read -r -t 10 line <&"$cable_out" || { fail "no READY from the cable"; return 1; }
    A=$(sed 's/.* a=\([^ ]*\).*/\1/' <<<"$line")
    B=$(sed 's/.* b=\([^ ]*\).*/\1/' <<<"$line")
    WIN_PORT=""
    case "$kind" in
        pty) wine_map_com 1 "$A" ;;
        rfc2217) WIN_PORT="$A" ;;
        # The cable still reports its rate: both sides are told not to pace to it.
        unpaced) WIN_PORT="$A?unpaced" B="$B?unpaced" ;;
        both-rfc2217) WIN_PORT="$A" ;;
        tcp)
            exec {bridge_out}< <(exec python3 "$(dirname "$0")/tcp_pty_bridge.py" "$A")
            bridge_pid=$!
            local port
            read -r -t 10 port <&"$bridge_out" || { fail "no port from the TCP bridge"; return 1; }
            # A raw TCP port has no carrier of its own to lose at the end.
            WIN_PORT="tcp://127.0.0.1:$port?local"
            ;;
    esac
}
stop_cable() {
    kill "$cable_pid" 2>/dev/null || true
    wait "$cable_pid" 2>/dev/null || true
    cable_pid=""
    if [[ -n "$bridge_pid" ]]; then
        kill "$bridge_pid" 2>/dev/null || true
        wait "$bridge_pid" 2>/dev/null || true
        bridge_pid=""
    fi
}

# The log with the parts that depend on timing (cps, actual time) blanked, and the port name.
log_shape() {
    tr -d '\r' <"$1" | sed -E 's/bps +[0-9]+ cps/bps # cps/; s/Act= *[0-9.]+/Act=#/; s/com[12]/comN/'
}

make_batch() {  # make_batch DIR
    mkdir -p "$1"
    head -c "${BATCH_BYTES:-70000}" /dev/urandom >"$1/DATA.BIN"
    printf 'line one\r\nline two\n\032after a ^Z\n' >"$1/NOTE.TXT"
}

# run_pair NAME SENDER_SIDE [KIND]: a batch from the sender's side (win or linux) to the other,
# with the Windows side on the cable KIND of start_cable.
run_pair() {
    local name="$1" sender="$2" kind="${3:-pty}" dir="$work/$1"
    make_batch "$dir/out"
    mkdir -p "$dir/in"
    start_cable "$kind" || return
    local -a win_env=()
    [[ -n "$WIN_PORT" ]] && win_env=("ORVA_COM1=$WIN_PORT")
    local win_args linux_args win_dir linux_dir
    if [[ "$sender" == win ]]; then
        win_args="1 S DATA.BIN NOTE.TXT" linux_args="2 R" win_dir="$dir/out" linux_dir="$dir/in"
    else
        win_args="1 R" linux_args="2 S DATA.BIN NOTE.TXT" win_dir="$dir/in" linux_dir="$dir/out"
    fi
    (cd "$linux_dir" && ORVA_COM2="$B" OLOG="$dir/linux.log" timeout 60 "$linux" $linux_args \
        </dev/null >"$dir/linux.out" 2>&1; echo "status $?" >>"$dir/linux.out") &
    local linux_pid=$!
    (cd "$win_dir" && env "${win_env[@]}" OLOG="Z:${dir//\//\\}\\win.log" timeout 60 wine "$exe" $win_args \
        </dev/null >"$dir/win.out" 2>>"$WINE_SERVER_LOG.stderr"; echo "status $?" >>"$dir/win.out")
    wait "$linux_pid" || true
    stop_cable
    for side in win linux; do
        grep -q "^status 0$" "$dir/$side.out" || fail "$name: the $side side: $(tail -c 300 "$dir/$side.out")"
        grep -q "Normal End" "$dir/$side.out" || fail "$name: the $side side did not end normally"
    done
    for file in DATA.BIN NOTE.TXT; do
        cmp -s "$dir/out/$file" "$dir/in/$file" || fail "$name: $file differs or is missing"
    done
    # The Windows log is found under the name given, in upper case as on Linux.
    local win_log
    win_log=$(find "$dir" -maxdepth 1 -iname win.log | head -n 1)
    local linux_log
    linux_log=$(find "$dir" -maxdepth 1 -iname linux.log | head -n 1)
    [[ -n "$win_log" && -n "$linux_log" ]] || { fail "$name: a log is missing"; return; }
    [[ $(grep -c . "$win_log") == 2 ]] || fail "$name: the Windows log has not one record per file"
    echo "ok: $name"
    cp "$win_log" "$work/$name.win.log"
    cp "$linux_log" "$work/$name.linux.log"
}

run_pair windows-sends win
run_pair windows-receives linux
run_pair rfc2217-windows-sends win rfc2217
run_pair rfc2217-windows-receives linux rfc2217
run_pair tcp-windows-sends win tcp
run_pair tcp-windows-receives linux tcp
# 3 MB each way at the null-modem's full speed (no log comparison: the reference is the small
# batch).
BATCH_BYTES=3000000 run_pair unpaced-windows-sends win unpaced
BATCH_BYTES=3000000 run_pair unpaced-windows-receives linux unpaced
# The reference: the same batch between two Linux runs, for the logs.
reference() {
    local dir="$work/reference"
    make_batch "$dir/out"
    mkdir -p "$dir/in"
    exec {ref_out}< <(exec "$nullmodem" --a pty --b pty --once 2>&1)
    cable_pid=$!
    local line
    read -r -t 10 line <&"$ref_out"
    local a b
    a=$(sed 's/.* a=\([^ ]*\).*/\1/' <<<"$line")
    b=$(sed 's/.* b=\([^ ]*\).*/\1/' <<<"$line")
    (cd "$dir/in" && ORVA_COM2="$b" OLOG="$dir/r.log" timeout 60 "$linux" 2 R </dev/null >/dev/null 2>&1) &
    (cd "$dir/out" && ORVA_COM1="$a" OLOG="$dir/s.log" timeout 60 "$linux" 1 S DATA.BIN NOTE.TXT \
        </dev/null >/dev/null 2>&1) || true
    wait
    stop_cable
}
reference
# Each side's log is as a Linux run of the same side writes it.
send_ref=$(find "$work/reference" -maxdepth 1 -iname s.log | head -n 1)
receive_ref=$(find "$work/reference" -maxdepth 1 -iname r.log | head -n 1)
# compare_logs PAIR SIDE REFERENCE: the side's log of that pair against the Linux run's.
compare_logs() {
    local log="$work/$1.$2.log"
    [[ -f "$log" && -n "$3" ]] || { fail "$1: no $2 log to compare"; return; }
    diff <(log_shape "$log") <(log_shape "$3") >"$work/$1.$2.diff" ||
        fail "$1: the $2 log differs from a Linux run's: $(cat "$work/$1.$2.diff")"
}
before=$failures
compare_logs windows-sends win "$send_ref"
compare_logs windows-sends linux "$receive_ref"
compare_logs windows-receives win "$receive_ref"
compare_logs windows-receives linux "$send_ref"
for kind in rfc2217 tcp; do
    compare_logs $kind-windows-sends win "$send_ref"
    compare_logs $kind-windows-sends linux "$receive_ref"
    compare_logs $kind-windows-receives win "$receive_ref"
    compare_logs $kind-windows-receives linux "$send_ref"
done
((failures == before)) && echo "ok: the logs are as between two Linux runs"

# ESC from piped input ends a receiver that waits for a sender: code 43, status 1.
start_cable && {
    (sleep 1; printf '\033') | ORVA_TICK_SCALE=20 timeout 30 wine "$exe" 1 R >"$work/esc.out" 2>>"$WINE_SERVER_LOG.stderr" &&
        fail "ESC: status 0" || true
    grep -q "ESC key pressed" "$work/esc.out" && echo "ok: ESC" || fail "ESC: $(tail -c 300 "$work/esc.out")"
    stop_cable
}

# SIGINT to the Wine process is Ctrl-C, which acts as ESC. (A script's background jobs ignore
# SIGINT unless told otherwise.)
start_cable && {
    ORVA_TICK_SCALE=20 env --default-signal=INT wine "$exe" 1 R </dev/null >"$work/int.out" 2>>"$WINE_SERVER_LOG.stderr" &
    pid=$!
    for _ in $(seq 100); do grep -q "Using Com1" "$work/int.out" 2>/dev/null && break; sleep 0.05; done
    sleep 0.5
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    [[ $status == 1 ]] || fail "Ctrl-C: status $status"
    grep -q "ESC key pressed" "$work/int.out" && echo "ok: Ctrl-C" || fail "Ctrl-C: $(tail -c 300 "$work/int.out")"
    stop_cable
}

# wait_bounded PID SECONDS: its exit status, or 124 after killing it when it outlives SECONDS.
wait_bounded() {
    local pid="$1" tenths=$(($2 * 10))
    while kill -0 "$pid" 2>/dev/null && ((tenths-- > 0)); do sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 124; }
    local status=0
    wait "$pid" || status=$?
    return "$status"
}

# run_abort NAME WIN_ACTION ABORTER HOW: a one-file batch with orva.exe sending (S) or receiving
# (R) against the Linux orva, both on RFC 2217 ends; once data flows, the ABORTER side (win or
# linux) gets ESC on its piped input (esc) or SIGINT as Ctrl-C (int). Both sides must end with
# status 1, the aborting side with code 43, the other with the break and that reason; nothing
# is left in the receiving directory, the partly received file included.
run_abort() {
    local name="$1" win_action="$2" aborter="$3" how="$4" dir="$work/$1"
    mkdir -p "$dir/out" "$dir/in"
    head -c 400000 /dev/urandom >"$dir/out/BIG.BIN"  # about 35 s at the cable's 115200 bit/s
    start_cable both-rfc2217 || return
    local win_dir="$dir/in" linux_dir="$dir/out" win_args="1 R" linux_args="2 S BIG.BIN"
    local receiver=win
    if [[ "$win_action" == S ]]; then
        win_dir="$dir/out" linux_dir="$dir/in" win_args="1 S BIG.BIN" linux_args="2 R"
        receiver=linux
    fi
    mkfifo "$dir/win.keys" "$dir/linux.keys"
    local win_keys linux_keys
    exec {win_keys}<>"$dir/win.keys" {linux_keys}<>"$dir/linux.keys"
    (cd "$linux_dir" && ORVA_COM2="$B" exec env --default-signal=INT "$linux" $linux_args \
        <"$dir/linux.keys" >"$dir/linux.out" 2>&1) &
    local linux_pid=$!
    (cd "$win_dir" && ORVA_COM1="$WIN_PORT" exec env --default-signal=INT wine "$exe" $win_args \
        <"$dir/win.keys" >"$dir/win.out" 2>>"$WINE_SERVER_LOG.stderr") &
    local win_pid=$!
    local flowing=0
    for _ in $(seq 300); do
        grep -q "Reading BIG.BIN" "$dir/$receiver.out" 2>/dev/null && { flowing=1; break; }
        sleep 0.05
    done
    ((flowing)) || fail "$name: the receiver never began the file: $(tail -c 300 "$dir/$receiver.out")"
    sleep 1
    # The partly received file is there before the abort, so its absence afterwards is the
    # abort's clean-up.
    compgen -G "$dir/in/.orva-*.part" >/dev/null || fail "$name: no partial file while receiving"
    local target_pid=$win_pid target_keys=$win_keys
    [[ "$aborter" == linux ]] && target_pid=$linux_pid target_keys=$linux_keys
    if [[ "$how" == esc ]]; then printf '\033' >&"$target_keys"; else kill -INT "$target_pid"; fi
    local win_status=0 linux_status=0
    wait_bounded "$win_pid" 30 || win_status=$?
    wait_bounded "$linux_pid" 30 || linux_status=$?
    exec {win_keys}>&- {linux_keys}>&-
    stop_cable
    local peer=linux
    [[ "$aborter" == linux ]] && peer=win
    local before=$failures
    ((win_status == 1)) || fail "$name: the Windows side ended with status $win_status"
    ((linux_status == 1)) || fail "$name: the Linux side ended with status $linux_status"
    grep -q "ESC key pressed Break sent" "$dir/$aborter.out" ||
        fail "$name: the $aborter side did not report the abort: $(tail -c 300 "$dir/$aborter.out")"
    if ! tr -d '\r' <"$dir/$peer.out" | sed -n '/^Break received from sender$/,$p' |
        grep -q "ESC key pressed Break sent"; then
        fail "$name: the $peer side did not show the break and its reason: $(tail -c 300 "$dir/$peer.out")"
    fi
    local left
    left=$(ls -A "$dir/in")
    [[ -z "$left" ]] || fail "$name: the receiving directory still holds: $left"
    if ((failures == before)); then echo "ok: $name"; fi
}

for win_action in S R; do
    for aborter in win linux; do
        for how in esc int; do
            run_abort "abort-windows-$win_action-$aborter-$how" "$win_action" "$aborter" "$how"
        done
    done
done
((failures == 0))
