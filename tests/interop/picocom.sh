#!/usr/bin/env bash
# picocom in a tmux window holds one end of the virtual null-modem's pty pair and runs orva as
# its --send-cmd and --receive-cmd (C-a C-s, C-a C-r, the names typed at its prompt), with
# ORVA_COM1=- in its environment; a plain orva is on the other end. A batch crosses each way
# and arrives identical; ESC pressed in picocom's window aborts orva, and picocom carries on.
set -u
ORVA="$(realpath "$1")"
NULLMODEM="$(realpath "$2")"
HERE="$(cd "$(dirname "$0")" && pwd)"
PROGRAM=picocom
source "$HERE/rig/terminal_window.sh"

# A fresh cable and picocom on its end a for each scenario: the cable stays dark for a new
# program on end b while picocom still holds end a from the last session.
start_picocom() {
    local dir="$1"
    tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null
    start_pty_cable
    # The end of the window's command says how picocom ended, for the last check.
    tmux -L "$TMUX_SOCKET" new-session -d -s picocom -x 150 -y 50 -c "$dir" \
        "ORVA_COM1=- picocom -b 115200 --send-cmd '$ORVA 1 S' --receive-cmd '$ORVA 1 R' $A; echo \"picocom ended with status \$?\"; sleep 600"
    wait_pane "Terminal ready" 10 || fail "picocom did not start: $(pane)"
}
# The plain orva on end b, in `dir`, with `args`.
start_plain() {
    local dir="$1"
    shift
    (cd "$dir" && ORVA_COM2="$B" exec timeout 120 "$ORVA" "$@") </dev/null >"$dir/../plain.out" 2>&1 &
    PLAIN=$!
}
finish_plain() {
    wait "$PLAIN"
    local rc=$?
    PLAIN=""
    return $rc
}
shown() { tr '\r' '\n' <"$1" | sed '/^ *$/d; s/^/    /'; }
identical() {
    local from="$1" to="$2" what="$3"
    shift 3
    local f ok=1
    for f in "$@"; do
        cmp -s "$from/$f" "$to/$f" || { fail "$what: $f is missing or differs"; ok=0; }
    done
    ((ok)) && echo "ok:   $what: $* arrived identical"
}

# 1. picocom's side sends: C-a C-s, the names at its prompt.
mkdir -p "$WORK/send/pc" "$WORK/send/plain"
seq 1 3000 >"$WORK/send/pc/REPORT.TXT"
head -c 40000 /dev/urandom >"$WORK/send/pc/DATA.BIN"
start_picocom "$WORK/send/pc"
start_plain "$WORK/send/plain" 2 R
keys C-a C-s
wait_pane "*** file:" 5 || fail "picocom gave no file prompt"
keys "REPORT.TXT DATA.BIN" Enter
wait_pane "*** exit status:" 60 || fail "orva under picocom did not end"
pane | grep -qF "*** exit status: 0 ***" || fail "orva under picocom failed sending"
finish_plain || { fail "the plain receiver failed"; shown "$WORK/send/plain.out"; }
pane | grep -qF "Using Com1 parameters =115200N81" || fail "picocom's window shows no parameters"
identical "$WORK/send/pc" "$WORK/send/plain" "picocom sends" REPORT.TXT DATA.BIN

# 2. picocom's side receives: C-a C-r, nothing typed at the prompt.
mkdir -p "$WORK/receive/pc" "$WORK/receive/plain"
seq 1 2000 >"$WORK/receive/plain/NOTES.TXT"
head -c 40000 /dev/urandom >"$WORK/receive/plain/IMAGE.BIN"
start_picocom "$WORK/receive/pc"
keys C-a C-r
wait_pane "*** file:" 5 || fail "picocom gave no file prompt"
keys Enter
wait_pane "Using Com1 parameters =" 10 || fail "orva under picocom did not open the line"
start_plain "$WORK/receive/plain" 2 S NOTES.TXT IMAGE.BIN
wait_pane "*** exit status:" 60 || fail "orva under picocom did not end"
pane | grep -qF "*** exit status: 0 ***" || fail "orva under picocom failed receiving"
finish_plain || { fail "the plain sender failed"; shown "$WORK/receive/plain.out"; }
identical "$WORK/receive/plain" "$WORK/receive/pc" "picocom receives" NOTES.TXT IMAGE.BIN

# 3 and 4. ESC, then Ctrl-C, in picocom's window while a file comes in: orva aborts as ever
# (the ESC text, the break, the wait for the peer's reason request), deletes the part it has,
# and picocom carries on: its commands still work, and it ends as it always does.
abort_with() {
    local key="$1" name="$2"
    local dir="$WORK/abort-$name"
    local before=$status
    mkdir -p "$dir/pc" "$dir/plain"
    head -c 400000 /dev/urandom >"$dir/plain/BIG.BIN"
    start_picocom "$dir/pc"
    keys C-a C-r
    wait_pane "*** file:" 5 || fail "$name: picocom gave no file prompt"
    keys Enter
    wait_pane "Using Com1 parameters =" 10 || fail "$name: orva under picocom did not open the line"
    start_plain "$dir/plain" 2 S BIG.BIN
    wait_pane "Reading BIG.BIN" 20 || fail "$name: the file did not start: $(pane | tail -5)"
    keys "$key"
    # Once orva has ended, picocom shows what the sender still sends, which soon scrolls the
    # texts away: each is looked for as it passes.
    wait_pane "ESC key pressed Break sent" 10 || fail "$name: no ESC text in picocom's window"
    wait_pane "Sending Break" 10 || fail "$name: no break in picocom's window"
    wait_pane "*** exit status: 1 ***" 60 || fail "$name: orva under picocom did not fail"
    [[ ! -e "$dir/pc/BIG.BIN" ]] || fail "$name: the part of BIG.BIN that came is still there"
    # A pty carries no break, so the sender learns of the end through its own waits.
    finish_plain && fail "$name: the plain sender ended well after its receiver aborted"
    echo "info: $name: the plain sender ended with: $(tr '\r' '\n' <"$dir/plain.out" | sed '/^ *$/d' | tail -1)"
    keys C-a C-x
    wait_pane "picocom ended with status 0" 10 || fail "$name: picocom did not carry on: $(pane | tail -5)"
    ((status == before)) && echo "ok:   $name in picocom's window aborted orva; picocom carried on and ended normally"
    ((status == before)) || { echo "--- picocom's window:"; pane | tail -40; }
}
abort_with Escape ESC
abort_with C-c Ctrl-C
exit $status
