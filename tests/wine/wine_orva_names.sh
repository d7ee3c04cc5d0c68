#!/usr/bin/env bash
# wine_orva_names.sh ORVA_EXE LINUX_ORVA NULLMODEM: names beyond ASCII between orva.exe and the
# Linux orva. orva.exe takes its names from the wide command line: one with a character the DOS
# code page lacks is refused, naming it, before any port opens. Over the null-modem each way a
# name goes out in the code page and is stored under its own characters (UTF-16 on Windows,
# which Wine keeps as the same UTF-8 name on the Linux file system).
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
# Wine reads the command line and the Linux names in the locale's character set.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
cable_pid=""
trap '[[ -n "$cable_pid" ]] && kill "$cable_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Refused before the port opens: no COM1 is mapped, and none is needed.
mkdir -p "$work/refused"
printf 'euro' >"$work/refused/€.TXT"
status=0
(cd "$work/refused" && timeout 60 wine "$exe" 1 S "€.TXT" </dev/null >"$work/refused.out" \
    2>>"$WINE_SERVER_LOG.stderr") || status=$?
refused=$(tr -d '\r' <"$work/refused.out")
[[ $status == 1 ]] || fail "refused: exit $status"
if grep -qF "holds U+20AC, which DOS names cannot carry" <<<"$refused"; then
    echo "ok: a name the code page lacks is refused"
else
    fail "refused: not said: $(tr '\n' '|' <<<"$refused")"
fi
if grep -qF "Using Com1" <<<"$refused"; then fail "refused: the port was opened"; fi

# transfer NAME SENDER_SIDE FILE...: FILE... from the sender's side (win or linux) to the other.
transfer() {
    local name="$1" sender="$2" dir="$work/$1"
    shift 2
    mkdir -p "$dir/out" "$dir/in"
    local file
    for file in "$@"; do printf '%s' "contents of $file" >"$dir/out/$file"; done
    exec {cable_out}< <(exec "$nullmodem" --a pty --b pty --once 2>&1)
    cable_pid=$!
    local line
    read -r -t 10 line <&"$cable_out" || { fail "$name: no READY from the cable"; return; }
    local a b
    a=$(sed 's/.* a=\([^ ]*\).*/\1/' <<<"$line")
    b=$(sed 's/.* b=\([^ ]*\).*/\1/' <<<"$line")
    wine_map_com 1 "$a"
    local -a win_args linux_args
    local win_dir linux_dir
    if [[ "$sender" == win ]]; then
        win_args=(1 S "$@") linux_args=(2 R) win_dir="$dir/out" linux_dir="$dir/in"
    else
        win_args=(1 R) linux_args=(2 S "$@") win_dir="$dir/in" linux_dir="$dir/out"
    fi
    # Each side's exit status is kept, not taken as the script's failure.
    (
        status=0
        cd "$linux_dir"
        ORVA_COM2="$b" OLOG="$dir/linux.log" timeout 60 "$linux" "${linux_args[@]}" </dev/null \
            >"$dir/linux.out" 2>&1 ||
            status=$?
        echo "status $status" >>"$dir/linux.out"
    ) &
    local linux_pid=$!
    (
        status=0
        cd "$win_dir"
        timeout 60 wine "$exe" "${win_args[@]}" </dev/null >"$dir/win.out" \
            2>>"$WINE_SERVER_LOG.stderr" || status=$?
        echo "status $status" >>"$dir/win.out"
    )
    wait "$linux_pid" || true
    kill "$cable_pid" 2>/dev/null || true
    wait "$cable_pid" 2>/dev/null || true
    cable_pid=""
    for side in win linux; do
        grep -q "^status 0$" "$dir/$side.out" ||
            fail "$name: the $side side: $(tr -d '\r' <"$dir/$side.out" | tail -c 300 | tr '\n' '|')"
    done
}

# stored NAME FILE STORED: FILE of the batch arrived as STORED, whole.
stored() {
    local dir="$work/$1"
    if cmp -s "$dir/out/$2" "$dir/in/$3"; then
        echo "ok: $1: $2 is stored as $3"
    else
        fail "$1: $2 is not stored as $3: $(ls "$dir/in" | tr '\n' ' ')"
    fi
}

# Eight DOS characters are more than eight bytes of UTF-8: the names are cut by the former.
transfer windows-sends win "CAFÉ.TXT" "Über_größe.dat"
stored windows-sends "CAFÉ.TXT" "CAFÉ.TXT"
stored windows-sends "Über_größe.dat" "ÜBER_GRö.DAT"
# The Linux log shows the name as it came over the line: the code page's byte for É.
linux_log=$(find "$work/windows-sends" -maxdepth 1 -iname linux.log | head -n 1)
if [[ -n "$linux_log" ]] && grep -qF ' CAF\x90.TXT 00001 com2 ' "$linux_log"; then
    echo "ok: windows-sends: CAFÉ.TXT went over the line as CAF\x90.TXT"
else
    fail "windows-sends: no record of CAF\x90.TXT: $(cat "$linux_log" 2>/dev/null)"
fi
transfer windows-receives linux "ÄÖÜäöü.TXT" "ß½.¢£¥"
stored windows-receives "ÄÖÜäöü.TXT" "ÄÖÜäöü.TXT"
stored windows-receives "ß½.¢£¥" "ß½.¢£¥"
((failures == 0))
