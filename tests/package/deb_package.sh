#!/usr/bin/env bash
# Builds the Debian package with cpack, installs it with dpkg into a scratch root whose only
# packages are the base libraries every Debian 12 system has, and runs the installed orva and
# orva-nullmodem through a transfer. A sanitizer build would package binaries that need the
# sanitizer runtimes, so such a build is packaged from a Release tree of its own.
# Usage: deb_package.sh SOURCE_DIR BUILD_DIR SANITIZED(ON|OFF)
set -uo pipefail
SOURCE="$1"
BUILD="$2"
SANITIZED="$3"
source "$(dirname "$0")/../tool_missing.sh"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps gzip; do
    command -v "$tool" >/dev/null || tool_missing "$tool is missing (./scripts/test installs dpkg-dev)"
done

WORK="$(mktemp -d)"
CABLE=""
cleanup() {
    [[ -n "$CABLE" ]] && kill "$CABLE" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

case "$SANITIZED" in
    ON | on | TRUE | true | 1)
        TREE="$BUILD/package-tree"
        echo "packaging from a Release tree in $TREE"
        cmake -S "$SOURCE" -B "$TREE" -DCMAKE_BUILD_TYPE=Release -DORVA_TESTS=OFF >"$WORK/configure.log" 2>&1 \
            || { cat "$WORK/configure.log"; fail "configure"; }
        cmake --build "$TREE" -j2 >"$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log"; fail "build"; }
        ;;
    *) TREE="$BUILD" ;;
esac
(cd "$TREE" && cpack -G DEB -B "$WORK/out") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEBS=("$WORK"/out/*.deb)
((${#DEBS[@]} == 1)) && [[ -f "${DEBS[0]}" ]] || fail "expected one .deb, found: ${DEBS[*]}"
DEB="${DEBS[0]}"
echo "built $(basename "$DEB")"

field() { dpkg-deb -f "$DEB" "$1"; }
[[ "$(field Package)" == orva ]] || fail "Package is '$(field Package)'"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ -n "$(field Version)" && -n "$(field Maintainer)" && -n "$(field Description)" ]] \
    || fail "Version, Maintainer or Description is empty"
DEPENDS="$(field Depends)"
echo "Depends: $DEPENDS"

# The files, exactly: the two programs and their compressed man pages.
dpkg-deb --fsys-tarfile "$DEB" | tar -t | grep -v '/$' | sort >"$WORK/files"
printf '%s\n' ./usr/bin/orva ./usr/bin/orva-nullmodem \
    ./usr/share/man/man1/orva-nullmodem.1.gz ./usr/share/man/man1/orva.1.gz | sort >"$WORK/expected"
diff -u "$WORK/expected" "$WORK/files" || fail "the package's file list differs (above)"

# A clean Debian 12 has the C library and the GCC runtimes (apt itself needs them); the
# package must ask for nothing else, and dpkg checks the versions against the real ones.
BASE=(libc6 libgcc-s1 libstdc++6)
ROOT="$WORK/root"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/triggers"
: >"$ROOT/var/lib/dpkg/status"
for pkg in "${BASE[@]}"; do
    dpkg -s "$pkg" >>"$ROOT/var/lib/dpkg/status" 2>/dev/null || fail "$pkg is not installed here"
    echo >>"$ROOT/var/lib/dpkg/status"
    arch="$(dpkg-query -W -f='${Architecture}' "$pkg")"
    : >"$ROOT/var/lib/dpkg/info/$pkg:$arch.list"
done
dpkg --root="$ROOT" --force-not-root -i "$DEB" >"$WORK/dpkg.log" 2>&1 \
    || { cat "$WORK/dpkg.log"; fail "dpkg could not install the package on the base libraries alone"; }
[[ "$(dpkg --root="$ROOT" -s orva 2>/dev/null | sed -n 's/^Status: //p')" == "install ok installed" ]] \
    || fail "dpkg does not list orva as installed"
BIN="$ROOT/usr/bin"

out="$("$BIN/orva" </dev/null 2>&1)"; status=$?
((status == 1)) || fail "installed orva without arguments ended with $status"
grep -q '^Usage ORVA' <<<"$out" || fail "installed orva printed no usage text"
"$BIN/orva-nullmodem" --help | grep -q '^Usage: orva-nullmodem' || fail "installed orva-nullmodem --help"
# One version everywhere: the package's and what each installed program says.
version="$(field Version)"
[[ "$("$BIN/orva" --version)" == "orva $version" ]] \
    || fail "orva --version says '$("$BIN/orva" --version)', the package is $version"
[[ "$("$BIN/orva-nullmodem" --version)" == "orva-nullmodem $version" ]] \
    || fail "orva-nullmodem --version says '$("$BIN/orva-nullmodem" --version)', the package is $version"
"$BIN/orva" --help | grep -q '^Usage: orva PORT' || fail "installed orva --help"
for page in "$ROOT"/usr/share/man/man1/*.1.gz; do
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
done
echo "ok: installed under $ROOT; usage, --help, --version ($version) and both man pages work"

# The demo transfer with the installed programs.
mkdir -p "$WORK/send" "$WORK/recv"
head -c 20000 /dev/urandom >"$WORK/send/random.bin"
seq 1 500 >"$WORK/send/notes.txt"
"$BIN/orva-nullmodem" --timeout 60 >"$WORK/cable.out" 2>"$WORK/cable.err" &
CABLE=$!
for _ in $(seq 100); do grep -q '^READY ' "$WORK/cable.out" && break; sleep 0.05; done
read -r ready a b <"$WORK/cable.out" || true
[[ "${ready:-}" == READY ]] || { cat "$WORK/cable.err"; fail "the installed cable printed no READY line"; }
a="${a#a=}"
b="${b#b=}"
(cd "$WORK/recv" && ORVA_COM2="$b?local" exec timeout 30 "$BIN/orva" 2 R </dev/null >"$WORK/r.console" 2>&1) &
RECEIVER=$!
sleep 0.3
(cd "$WORK/send" && ORVA_COM1="$a" exec timeout 30 "$BIN/orva" 1 S random.bin notes.txt </dev/null >"$WORK/s.console" 2>&1)
sender_status=$?
wait "$RECEIVER"
receiver_status=$?
if ((sender_status != 0 || receiver_status != 0)); then
    echo "--- sender:"; tr '\r' '\n' <"$WORK/s.console"
    echo "--- receiver:"; tr '\r' '\n' <"$WORK/r.console"
    fail "transfer: sender $sender_status, receiver $receiver_status"
fi
for f in random.bin notes.txt; do
    got="$(find "$WORK/recv" -maxdepth 1 -iname "$f" | head -1)"
    [[ -n "$got" ]] && cmp -s "$WORK/send/$f" "$got" || fail "$f did not arrive identical"
done
echo "ok: the installed programs moved 2 files over the installed cable, both identical"
echo PASS
