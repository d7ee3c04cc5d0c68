#!/usr/bin/env bash
# need_packages waits (bounded) while another package manager holds apt's lock, and fails at
# once on any other error. apt-get, dpkg-query and sudo are stubs; the stub apt-get fails with
# apt's lock message as many times as a case says, then succeeds.
# Usage: apt_lock_test.sh SOURCE_DIR
set -u
SOURCE="$1"
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$stubs/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/bin/bash
echo "$*" >>"$STUB_DIR/calls"
held=$(cat "$STUB_DIR/held")
if ((held != 0)); then
    ((held > 0)) && echo $((held - 1)) >"$STUB_DIR/held"
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
    exit 100
fi
if [[ -e "$STUB_DIR/broken" ]]; then
    echo "E: Unable to locate package nosuch" >&2
    exit 100
fi
exit 0
STUB
chmod +x "$stubs"/*

# name | times the lock is held (-1: for ever) | other error | lock wait | status | calls
cases=(
    "free lock|0|no|600|0|2"
    "held twice, then free|2|no|600|0|4"
    "held for ever, bounded wait|-1|no|0|100|1"
    "another error fails at once|0|yes|600|100|1"
)
failed=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name held broken wait expected calls <<<"$entry"
    export STUB_DIR=$(mktemp -d "$stubs/case.XXXX")
    echo "$held" >"$STUB_DIR/held"
    [[ $broken == yes ]] && touch "$STUB_DIR/broken"
    output=$(PATH="$stubs:$PATH" ORVA_APT_RETRY_SECONDS=0 ORVA_APT_LOCK_WAIT="$wait" \
        bash -c "source '$SOURCE/scripts/lib.sh'; need_packages somepkg" 2>&1)
    status=$?
    got_calls=$(wc -l <"$STUB_DIR/calls")
    if [[ $status != "$expected" || $got_calls != "$calls" ]]; then
        echo "FAIL: $name: status $status (expected $expected), $got_calls apt-get calls" \
            "(expected $calls): $output"
        failed=1
    elif ((expected != 0)) && [[ $output != *"E: "* ]]; then
        echo "FAIL: $name: failed without apt's message: $output"
        failed=1
    fi
done
((failed)) || echo "apt's lock is waited for, within the bound; other errors fail at once"
exit "$failed"
