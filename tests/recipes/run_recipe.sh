#!/usr/bin/env bash
# Runs one README recipe exactly as written: the fenced block after its `<!-- recipe: NAME -->`
# comment, in a scratch directory with orva and orva-nullmodem on PATH. It must end with
# status 0 and print, in order, every line of the block after `<!-- recipe-output: NAME -->`.
# The comment may say what the recipe needs (needs=CMD,CMD) and which ports it takes (ports=P,P).
# Usage: run_recipe.sh README NAME ORVA NULLMODEM
set -uo pipefail
source "$(dirname "$0")/../tool_missing.sh"
README="$1"
NAME="$2"
ORVA="$(realpath "$3")"
NULLMODEM="$(realpath "$4")"

marker="$(grep -m1 -E "^<!-- recipe: $NAME( |-->)" "$README")" || { echo "FAIL: no recipe $NAME"; exit 1; }
# The first fenced block after the line that matches $1.
block_after() {
    awk -v start="$1" '
        !found && index($0, start) == 1 { found = 1; next }
        found && !inside && /^```/ { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' "$README"
}
SCRIPT="$(block_after "<!-- recipe: $NAME ")"
EXPECTED="$(block_after "<!-- recipe-output: $NAME -->")"
[[ -n "$SCRIPT" ]] || { echo "FAIL: recipe $NAME has no commands"; exit 1; }
[[ -n "$EXPECTED" ]] || { echo "FAIL: recipe $NAME has no recipe-output block"; exit 1; }

value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$marker" | tr ',' ' '; }
for cmd in $(value needs); do
    command -v "$cmd" >/dev/null || PATH="$PATH:/usr/sbin:/sbin" command -v "$cmd" >/dev/null \
        || tool_missing "$cmd is not installed (./scripts/test installs it)"
done
for port in $(value ports); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "SKIPPED: port $port, which the recipe uses, is taken on this machine"
        exit 77
    fi
done

WORK="$(mktemp -d)"
LEADER=""
cleanup() {
    [[ -n "$LEADER" ]] && kill -- "-$LEADER" 2>/dev/null
    # Daemons that the recipe started leave their pid files; a failed recipe may not have
    # stopped them.
    for pidfile in "$WORK"/run/*.pid; do
        [[ -f "$pidfile" ]] && kill "$(cat "$pidfile")" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$WORK/bin" "$WORK/run"
ln -s "$ORVA" "$WORK/bin/orva"
ln -s "$NULLMODEM" "$WORK/bin/orva-nullmodem"
printf '%s\n' "$SCRIPT" >"$WORK/recipe.sh"
echo "--- recipe $NAME:"
cat "$WORK/recipe.sh"

# Its own session, so that whatever it leaves running can be ended as one group.
(cd "$WORK/run" && PATH="$WORK/bin:$PATH:/usr/sbin" exec setsid --wait timeout 60 \
    bash -euo pipefail "$WORK/recipe.sh" </dev/null >"$WORK/output" 2>&1) &
LEADER=$!
wait "$LEADER"
status=$?
tr '\r' '\n' <"$WORK/output" | sed 's/[[:space:]]*$//' >"$WORK/lines"
echo "--- output (status $status):"
cat "$WORK/lines"; echo
((status == 0)) || { echo "FAIL: recipe $NAME ended with status $status"; exit 1; }

# The expected lines in order, each a part of one output line.
rest="$(cat "$WORK/lines")"
while IFS= read -r want; do
    [[ -z "$want" ]] && continue
    at="$(grep -n -m1 -F -- "$want" <<<"$rest" | cut -d: -f1)"
    [[ -n "$at" ]] || { echo "FAIL: recipe $NAME did not print '$want' (in this order)"; exit 1; }
    rest="$(tail -n +"$((at + 1))" <<<"$rest")"
done <<<"$EXPECTED"
echo PASS
