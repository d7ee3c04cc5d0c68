#!/usr/bin/env bash
# The man pages render without warnings, cover what a user needs, and orva-nullmodem(1) lists
# exactly the options that the program's --help lists.
# Usage: man_pages.sh SOURCE_DIR NULLMODEM_BINARY
set -uo pipefail
PAGES="$1/man"
NULLMODEM="$2"
source "$(dirname "$0")/../tool_missing.sh"
command -v man >/dev/null || tool_missing "man is missing (./scripts/test installs man-db)"
command -v groff >/dev/null || tool_missing "groff is missing (./scripts/test installs groff-base)"
status=0
fail() { echo "FAIL: $*"; status=1; }
render() { MANWIDTH=80 man -l "$1" 2>/dev/null | col -b; }

for page in "$PAGES"/orva.1 "$PAGES"/orva-nullmodem.1; do
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "$(basename "$page") renders with warnings: $warnings"
    text="$(render "$page")"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
        grep -qx "$section" <<<"$text" || fail "$(basename "$page") has no $section section"
    done
done

orva="$(render "$PAGES/orva.1")"
for section in ENVIRONMENT PORTS FILES; do
    grep -qx "$section" <<<"$orva" || fail "orva.1 has no $section section"
done
for word in ORVA_COM1 ORVA_DRIVE_X OLOG ORVA_TICK_SCALE rfc2217:// tcp:// '?local' \
    'Async Open Failed Error no N' 'N Normal End' /dev/ttyS0 stty; do
    grep -qF -- "$word" <<<"$orva" || fail "orva.1 does not mention $word"
done
# The keys: ESC and Ctrl-C end a run at once, also a receiver's block and the break's wait.
keys="$(sed -n '/^KEYS AND SIGNALS$/,/^[A-Z]/p' <<<"$orva")"
[[ -n "$keys" ]] || fail "orva.1 has no KEYS section"
for word in ESC Ctrl-C block '21 s'; do
    grep -qF -- "$word" <<<"$keys" || fail "orva.1's KEYS does not mention $word"
done
# Every exit status the program has: 0, 1 and the kit's number.
for code in 0 1 N; do
    sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$orva" | grep -qE "^ +$code\b" \
        || fail "orva.1's EXIT STATUS does not list $code"
done

options() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
from_help="$("$NULLMODEM" --help | options)"
from_page="$(render "$PAGES/orva-nullmodem.1" | sed -n '/^OPTIONS$/,/^EXAMPLES$/p' | options)"
[[ -n "$from_help" ]] || fail "orva-nullmodem --help lists no options"
if [[ "$from_help" != "$from_page" ]]; then
    fail "orva-nullmodem.1 and --help list different options"
    diff <(echo "$from_help") <(echo "$from_page") | sed 's/^</  only in --help:/; s/^>/  only in the page:/' | grep only
fi
# Each exit status the help names is in the page.
for code in $("$NULLMODEM" --help | grep -oE '[Ss]tatus [0-9]|[0-9]: ' | grep -oE '[0-9]' | sort -u); do
    render "$PAGES/orva-nullmodem.1" | sed -n '/^EXIT STATUS$/,/^SEE ALSO$/p' | grep -qE "^ +$code\b" \
        || fail "orva-nullmodem.1's EXIT STATUS does not list $code, which --help names"
done
((status == 0)) && echo PASS
exit $status
