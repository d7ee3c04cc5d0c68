#!/usr/bin/env bash
# wine_zip.sh ZIP VERSION LINUX_ORVA NULLMODEM: the Windows download as a person gets it. The zip
# holds orva.exe and the Windows README (README.txt, CR LF line ends) and nothing else; orva.exe
# carries the version resource and says VERSION; the README's virtual COM pair recipe works as
# written (readme_windows_pair.sh); and the end-to-end test (wine_e2e.sh) passes with the
# orva.exe unpacked from it.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_skip_unless_available
zip="$1" version="$2" linux="$3" nullmodem="$4"
if [[ ! -f "$zip" ]]; then
    echo "no zip at $zip (scripts/build-windows makes it)"
    [[ "${CI:-}" == true ]] && exit 1
    exit 77
fi
wine_use_prefix "$WINE_PREFIX_DIR"
wine_start_server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

python3 -m zipfile -e "$zip" "$work/unpacked"
contents=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
[[ "$contents" == "./README.txt ./orva.exe " ]] || fail "the zip holds $contents"
exe="$work/unpacked/orva.exe"
readme="$work/unpacked/README.txt"

if [[ -f "$readme" ]]; then
    # Every line ends CR LF, so that any Notepad shows it as lines.
    [[ $(grep -c $'\r$' "$readme") == $(wc -l <"$readme") ]] || fail "README.txt has lines without CR LF"
    for text in 'set ORVA_COM1=COM10' "\$env:ORVA_COM1 = 'COM10'" '\\.\COM11' 'rfc2217://' \
        'tcp://127.0.0.1:4555?rate=115200' '?local' 'mode COM10:' 'setupc install' \
        'Break received from sender' 'Ctrl-C, Ctrl-Break' 'What differs from Linux' "orva $version"; do
        grep -qF -- "$text" "$readme" || fail "README.txt does not say $text"
    done
fi

python3 "$(dirname "$0")/version_resource.py" "$exe" "$version" || fail "the version resource"

said=$(wine_run "$exe" --version </dev/null || echo "status $?")
[[ "$said" == "orva $version" ]] || fail "orva.exe --version said: $said"
help=$(wine_run "$exe" --help </dev/null || echo "status $?")
for text in 'Usage: orva PORT[options] ACTION [FILE ...]' 'set ORVA_COM1=\\.\COM10' \
    "\$env:ORVA_COM1 = 'COM10'" 'Ctrl-C, Ctrl-Break' 'README.txt beside orva.exe'; do
    grep -qF -- "$text" <<<"$help" || fail "orva.exe --help does not say $text: $help"
done
long=$(tr -d '\r' <<<"$help" | awk 'length > 79')
[[ -z "$long" ]] || fail "orva.exe --help has lines over 79 columns: $long"
((failures == 0)) && echo "ok: the zip's contents, README.txt, the version resource, --version and --help"

[[ -f "$readme" ]] && { bash "$(dirname "$0")/readme_windows_pair.sh" "$readme" "$exe" "$nullmodem" ||
    fail "the README's virtual COM pair recipe"; }

bash "$(dirname "$0")/wine_e2e.sh" "$exe" "$linux" "$nullmodem" || fail "the end-to-end test"
((failures == 0))
