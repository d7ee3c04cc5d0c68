#!/usr/bin/env bash
# minicom in a tmux window holds one end of the virtual null-modem's pty pair and runs orva
# through protocol entries of its configuration (a minirc file; Ctrl-A S, Ctrl-A R, the names
# typed at its prompt), with ORVA_COM1=- in its environment; a plain orva is on the other end. A
# batch crosses each way and arrives identical; ESC pressed in minicom's window aborts orva, and
# minicom carries on.
set -u
ORVA="$(realpath "$1")"
NULLMODEM="$(realpath "$2")"
HERE="$(cd "$(dirname "$0")" && pwd)"
PROGRAM=minicom
source "$HERE/rig/terminal_window.sh"

# The configuration a user writes once: one entry to send with orva (it asks for names, IO-Red),
# one to receive; names asked at a prompt, not in minicom's file selection window.
mkdir -p "$WORK/home"
cat >"$WORK/home/.minirc.orva" <<EOF
pu pname1           YUNYYorva
pu pprog1           $ORVA 1 S
pu pname2           NDNYYorva
pu pprog2           $ORVA 1 R
pu pname3
pu pname4
pu pname5
pu pname6
pu pname7
pu pname8
pu pname9
pu fselw            No
pu askdndir         No
pu rtscts           No
pu minit
pu mreset
pu mhangup
EOF

# A fresh cable and minicom on its end a for each scenario: the cable stays dark for a new
# program on end b while minicom still holds end a from the last session.
start_minicom() {
    local dir="$1"
    tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null
    start_pty_cable
    tmux -L "$TMUX_SOCKET" new-session -d -s minicom -x 120 -y 40 -c "$dir" \
        "HOME='$WORK/home' TERM=xterm ORVA_COM1=- minicom -D $A -b 115200 -o orva; echo \"minicom ended with status \$?\"; sleep 600"
    wait_pane "Press CTRL-A Z" 10 || fail "minicom did not start: $(pane)"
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
# minicom's window ends a protocol with "READY: press any key to continue...", or with
# "Failure executing protocol" for some failures (an orva that could not open its line gets
# READY too): that the run ended is seen here, how it went from the files and the far side.
ended_well() { wait_pane "READY: press any key" "$1"; }

# 1. minicom's side sends: Ctrl-A S, the entry, the names at its prompt.
mkdir -p "$WORK/send/mc" "$WORK/send/plain"
seq 1 3000 >"$WORK/send/mc/REPORT.TXT"
head -c 40000 /dev/urandom >"$WORK/send/mc/DATA.BIN"
start_minicom "$WORK/send/mc"
start_plain "$WORK/send/plain" 2 R
keys C-a s
wait_pane "[Upload]" 5 || fail "minicom showed no upload menu"
keys Enter
wait_pane "Please enter file names" 5 || fail "minicom asked for no names"
keys "REPORT.TXT DATA.BIN" Enter
ended_well 60 || fail "orva under minicom did not end well sending: $(pane | tail -12)"
finish_plain || { fail "the plain receiver failed"; shown "$WORK/send/plain.out"; }
identical "$WORK/send/mc" "$WORK/send/plain" "minicom sends" REPORT.TXT DATA.BIN

# 2. minicom's side receives: Ctrl-A R, the entry.
mkdir -p "$WORK/receive/mc" "$WORK/receive/plain"
seq 1 2000 >"$WORK/receive/plain/NOTES.TXT"
head -c 40000 /dev/urandom >"$WORK/receive/plain/IMAGE.BIN"
start_minicom "$WORK/receive/mc"
keys C-a r
wait_pane "[Download]" 5 || fail "minicom showed no download menu"
keys Enter
wait_pane "Using Com1 parameters =115200N81" 10 || fail "orva under minicom did not open the line"
start_plain "$WORK/receive/plain" 2 S NOTES.TXT IMAGE.BIN
ended_well 60 || fail "orva under minicom did not end well receiving: $(pane | tail -12)"
finish_plain || { fail "the plain sender failed"; shown "$WORK/receive/plain.out"; }
identical "$WORK/receive/plain" "$WORK/receive/mc" "minicom receives" NOTES.TXT IMAGE.BIN

# 3. ESC in minicom's window while a file comes in: orva aborts as ever (the ESC text, the
# break, the wait for the peer's reason request), deletes the part it has, and minicom stays.
mkdir -p "$WORK/esc/mc" "$WORK/esc/plain"
head -c 400000 /dev/urandom >"$WORK/esc/plain/BIG.BIN"
start_minicom "$WORK/esc/mc"
keys C-a r
wait_pane "[Download]" 5 || fail "minicom showed no download menu"
keys Enter
wait_pane "Using Com1 parameters =" 10 || fail "orva under minicom did not open the line"
start_plain "$WORK/esc/plain" 2 S BIG.BIN
wait_pane "Reading BIG.BIN" 20 || fail "the file did not start: $(pane | tail -12)"
keys Escape
# The window holds a few lines of orva's standard error, cut at its width: each is looked for
# as it passes, by its start.
wait_pane "ESC key pressed" 10 || fail "no ESC text in minicom's window"
wait_pane "Sending Break" 10 || fail "no break in minicom's window"
wait_pane "Failure executing protocol" 60 || fail "orva under minicom did not fail after ESC"
[[ ! -e "$WORK/esc/mc/BIG.BIN" ]] || fail "the part of BIG.BIN that came is still there"
# A pty carries no break, so the sender learns of the end through its own waits.
finish_plain && fail "the plain sender ended well after its receiver aborted"
echo "info: the plain sender ended with: $(tr '\r' '\n' <"$WORK/esc/plain.out" | sed '/^ *$/d' | tail -1)"
# minicom carries on: its commands still work, and it ends as it always does (Ctrl-A Q, leave
# without reset: Yes).
keys Enter
keys C-a q
wait_pane "Leave without reset?" 5 || fail "minicom did not carry on after the abort: $(pane | tail -8)"
keys Enter
wait_pane "minicom ended with status 0" 10 || fail "minicom did not end normally: $(pane | tail -5)"
((status == 0)) && echo "ok:   ESC in minicom's window aborted orva; minicom carried on and ended normally"
((status == 0)) || { echo "--- minicom's window:"; pane | tail -40; }
exit $status
