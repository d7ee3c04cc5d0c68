#!/usr/bin/env bash
# readme_windows_pair.sh README EXE NULLMODEM: the Windows README's recipe for two programs on a
# virtual COM pair, run as written: its two cmd blocks become batch files that cmd runs under
# Wine, with COM10 and COM11 mapped to the two ptys of the null-modem, and the batch must arrive
# whole in C:\INCOMING\ with both runs ending normally.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
readme="$1" exe="$2" nullmodem="$3"
wine_use_prefix "$WINE_PREFIX_DIR"
wine_start_server
work=$(mktemp -d)
cable_pid=""
trap '[[ -n "$cable_pid" ]] && { kill "$cable_pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT

# The indented blocks of the section, one file each; the receiver's and the sender's are the
# ones that run orva with R and with S.
python3 - "$readme" "$work" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read().replace("\r\n", "\n")
section = re.search(r"\nTwo programs on one PC.*?\n-+\n(.*?)\n\S[^\n]*\n-+\n", text, re.S)
if not section:
    sys.exit("no section 'Two programs on one PC' in the README")
blocks, current = [], []
for line in section.group(1).split("\n"):
    if line.startswith("    "):
        current.append(line[4:])
    elif current:
        blocks.append(current)
        current = []
for role, pattern in (("receiver", r"^orva [1-4] R"), ("sender", r"^orva [1-4] S")):
    found = [b for b in blocks if any(re.match(pattern, line) for line in b)]
    if len(found) != 1:
        sys.exit(f"{len(found)} blocks run the {role}")
    with open(f"{sys.argv[2]}/{role}.bat", "w", newline="\r\n") as f:
        f.write("\n".join(found[0]) + "\n")
EOF
echo "receiver.bat:"; sed 's/^/    /' "$work/receiver.bat"
echo "sender.bat:"; sed 's/^/    /' "$work/sender.bat"
grep -q 'COM10' "$work/receiver.bat" && grep -q 'COM11' "$work/sender.bat" ||
    { echo "FAIL: the recipe no longer uses COM10 and COM11"; exit 1; }

exec {cable_out}< <(exec "$nullmodem" --a pty --b pty --once 2>&1)
cable_pid=$!
read -r -t 10 line <&"$cable_out" || { echo "FAIL: no READY from the cable"; exit 1; }
a=$(sed 's/.* a=\([^ ]*\).*/\1/' <<<"$line")
b=$(sed 's/.* b=\([^ ]*\).*/\1/' <<<"$line")
wine_map_com 10 "$a"
wine_map_com 11 "$b"

# The folder the recipe's sender runs in: orva.exe and the two files it names.
cp "$exe" "$work/orva.exe"
head -c 50000 /dev/urandom >"$work/DATA.ZIP"
printf 'quarterly report\r\n' >"$work/REPORT.TXT"
incoming="$WINEPREFIX/drive_c/INCOMING"
rm -rf "$incoming"
mkdir -p "$incoming"

cd "$work"
(timeout 60 wine cmd /c receiver.bat </dev/null >receiver.out 2>>"$WINE_SERVER_LOG.stderr"
    echo "status $?" >>receiver.out) &
receiver=$!
sleep 1  # the recipe starts the receiver first
timeout 60 wine cmd /c sender.bat </dev/null >sender.out 2>>"$WINE_SERVER_LOG.stderr" &&
    echo "status 0" >>sender.out || echo "status $?" >>sender.out
wait "$receiver" || true
failures=0
for side in receiver sender; do
    if ! grep -q "^status 0" "$side.out" || ! grep -q "N Normal End" "$side.out"; then
        echo "FAIL: the $side: $(tr '\r' '\n' <"$side.out" | tail -n 5)"
        failures=$((failures + 1))
    fi
done
for file in REPORT.TXT DATA.ZIP; do
    cmp -s "$file" "$incoming/$file" || { echo "FAIL: $file is not in C:\\INCOMING\\ as sent"; failures=$((failures + 1)); }
done
rm -rf "$incoming"
((failures == 0)) && echo "ok: the README's virtual COM pair recipe, run by cmd as written"
