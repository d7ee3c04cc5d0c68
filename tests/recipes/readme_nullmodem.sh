#!/usr/bin/env bash
# The README's null-modem recipe, taken out of README.md and run exactly as written: the cable
# in one "terminal", then the two sides in two more, once with the sender first and once with
# the receiver first, on the same cable; Ctrl-C then ends the cable with status 0.
# Usage: readme_nullmodem.sh ORVA_BINARY NULLMODEM_BINARY README
set -uo pipefail
ORVA="$(realpath "$1")"
NULLMODEM="$(realpath "$2")"
README="$3"
export PATH="$(dirname "$ORVA"):$(dirname "$NULLMODEM"):$PATH"

fail() { echo "FAIL: $*"; exit 1; }

# The paragraph runs from its bold title to the next item of the list of ports.
section="$(awk '/^- \*\*The virtual null-modem over RFC 2217\*\*/ {on = 1; print; next}
                on && /^- \*\*/ {exit}
                on {print}' "$README")"
[[ -n $section ]] || fail "no null-modem paragraph in $README"
mapfile -t commands < <(sed -n 's/^      \(.*[^ ]\) *$/\1/p' <<<"$section")
[[ ${#commands[@]} -eq 3 ]] || fail "expected 3 commands in the recipe, found ${#commands[@]}"
cable_line="${commands[0]}"
sender_line="${commands[1]}"
receiver_line="${commands[2]}"
[[ $cable_line == orva-nullmodem* ]] || fail "the first command is not the cable: $cable_line"
[[ $sender_line == *" orva 1 S "* ]] || fail "the second command is not the sender: $sender_line"
[[ $receiver_line == *" orva 2 R"* ]] || fail "the third command is not the receiver: $receiver_line"
ready_text="$(grep -o 'READY a=[^`]*' <<<"$section" | head -1)"
printf 'recipe:\n  %s\n  %s\n  %s\n' "$cable_line" "$sender_line" "$receiver_line"

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

# Terminal 1: the cable, until it is stopped.
(cd "$work" && exec bash -c "$cable_line") </dev/null >"$work/cable.out" 2>"$work/cable.err" &
cable=$!
pids+=("$cable")
for _ in $(seq 100); do
    grep -q '^READY' "$work/cable.out" && break
    kill -0 "$cable" 2>/dev/null || break
    sleep 0.05
done
ready="$(head -1 "$work/cable.out")"
[[ $ready == READY* ]] || { cat "$work/cable.err"; fail "the cable printed no READY line"; }
[[ $ready == "$ready_text" ]] || fail "the cable says '$ready', the README '$ready_text'"
echo "ok:   the cable shows the README's line: $ready"

# Each order in a fresh directory, as a user with two files of their own.
run_pair() {
    local first="$1" dir="$work/$1-first"
    mkdir -p "$dir"
    printf 'Quarterly report\r\nline two\r\n' >"$dir/REPORT.TXT"
    head -c 30000 /dev/urandom >"$dir/DATA.ZIP"
    local a_line="$sender_line" b_line="$receiver_line" a_name=sender b_name=receiver
    if [[ $first == receiver ]]; then
        a_line="$receiver_line" b_line="$sender_line" a_name=receiver b_name=sender
    fi
    (cd "$dir" && exec timeout 60 bash -c "$a_line") </dev/null >"$dir/$a_name.out" 2>&1 &
    local a_pid=$!
    pids+=("$a_pid")
    sleep 1  # the user turns to the other terminal
    (cd "$dir" && exec timeout 60 bash -c "$b_line") </dev/null >"$dir/$b_name.out" 2>&1 &
    local b_pid=$!
    pids+=("$b_pid")
    local a_rc=0 b_rc=0
    wait "$a_pid" || a_rc=$?
    wait "$b_pid" || b_rc=$?
    local -A rc=([$a_name]=$a_rc [$b_name]=$b_rc)
    local ok=1
    for side in sender receiver; do
        if [[ ${rc[$side]} -ne 0 ]]; then
            echo "FAIL: $first first: the $side ended with status ${rc[$side]}:"
            tr '\r' '\n' <"$dir/$side.out" | sed '/^ *$/d; s/^/    /'
            ok=0
        fi
    done
    for f in REPORT.TXT DATA.ZIP; do
        if cmp -s "$dir/$f" "$dir/inbox/$f"; then
            echo "ok:   $first first: $f arrived identical"
        else
            echo "FAIL: $first first: inbox/$f is missing or differs"
            ok=0
        fi
    done
    [[ $ok -eq 1 ]]
}
status=0
run_pair sender || status=1
run_pair receiver || status=1

# Ctrl-C in the cable's terminal. It must still be there to be stopped.
if ! kill -INT "$cable" 2>/dev/null; then
    wait "$cable"
    echo "FAIL: the cable ended by itself (status $?) before Ctrl-C"
    exit 1
fi
for _ in $(seq 100); do
    kill -0 "$cable" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$cable" 2>/dev/null; then
    echo "FAIL: the cable still runs after Ctrl-C"
    status=1
else
    wait "$cable"
    rc=$?
    if [[ $rc -eq 0 ]]; then
        echo "ok:   Ctrl-C ended the cable with status 0"
    else
        echo "FAIL: the cable ended with status $rc after Ctrl-C"
        status=1
    fi
fi
[[ $status -eq 0 ]] && echo "the README's null-modem recipe works as written"
exit $status
