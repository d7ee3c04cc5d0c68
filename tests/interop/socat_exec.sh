#!/usr/bin/env bash
# socat holds one end of the virtual null-modem's pty pair and runs orva on it through EXEC:
# with ORVA_COM1=-, as a terminal program runs a file-transfer command; a plain orva is on the
# other end. A batch crosses each way and arrives identical, with orva's standard streams as
# socat gives them: a socket pair (raw bytes), or a pty of socat's (the line as a terminal).
set -u
ORVA="$(realpath "$1")"
NULLMODEM="$(realpath "$2")"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../tool_missing.sh"
source "$HERE/rig/pty_cable.sh"
command -v socat >/dev/null || tool_missing "socat is not installed (scripts/test installs it)"

WORK="$(mktemp -d)"
CABLE=""
cleanup() {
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
shown() { tr '\r' '\n' <"$1" | sed '/^ *$/d; s/^/    /'; }

start_pty_cable
[[ -c "$A" && -c "$B" ]] || { cat "$WORK/cable.err"; echo "FAIL: no cable"; exit 1; }

# One transfer: orva under socat does ACTION on end a, a plain orva the other action on end b.
# EXEC_OPTIONS are socat's options for the program's side; PARAMS is what it must show.
transfer() {
    local name="$1" action="$2" exec_options="$3" params="$4"
    local dir="$WORK/$name"
    mkdir -p "$dir/socat" "$dir/plain"
    local from="$dir/plain" to="$dir/socat" socat_args="1 R" plain_args="2 S REPORT.TXT DATA.BIN"
    if [[ $action == S ]]; then
        from="$dir/socat" to="$dir/plain" socat_args="1 S REPORT.TXT DATA.BIN" plain_args="2 R"
    fi
    seq 1 3000 >"$from/REPORT.TXT"
    head -c 30000 /dev/urandom >"$from/DATA.BIN"
    (cd "$dir/plain" && ORVA_COM2="$B" exec timeout 60 "$ORVA" $plain_args) </dev/null \
        >"$dir/plain.out" 2>&1 &
    local plain=$!
    (cd "$dir/socat" && ORVA_COM1=- exec timeout 60 socat "$A,raw,echo=0" \
        "EXEC:$ORVA $socat_args$exec_options") </dev/null >"$dir/socat.out" 2>"$dir/socat.err"
    local socat_rc=$?
    wait "$plain"
    local plain_rc=$?
    local ok=1
    [[ $socat_rc -eq 0 ]] || { fail "$name: socat (orva $socat_args) ended with $socat_rc"; ok=0; }
    [[ $plain_rc -eq 0 ]] || { fail "$name: the plain orva ($plain_args) ended with $plain_rc"; ok=0; }
    for f in REPORT.TXT DATA.BIN; do
        cmp -s "$from/$f" "$to/$f" || { fail "$name: $f is missing or differs"; ok=0; }
    done
    # Under socat the console is orva's standard error; its standard output is the line.
    grep -q "Using Com1 parameters =$params" "$dir/socat.err" \
        || { fail "$name: orva under socat did not show $params on standard error"; ok=0; }
    [[ ! -s "$dir/socat.out" ]] || { fail "$name: socat wrote to its own standard output"; ok=0; }
    if ((ok)); then
        echo "ok:   $name: the batch arrived identical ($(grep -o "Using Com1 parameters =[^ ]*" "$dir/socat.err"))"
    else
        echo "--- orva under socat:"; shown "$dir/socat.err"
        echo "--- the plain orva:"; shown "$dir/plain.out"
    fi
}

transfer socketpair-send S "" 115200N81
transfer socketpair-receive R "" 115200N81
transfer pty-send S ",pty,raw,echo=0,b57600" 57600N81
transfer pty-receive R ",pty,raw,echo=0,b38400" 38400N81
exit $status
