#!/usr/bin/env bash
# A test whose tool is missing skips (77) on a developer's machine and fails (1) under CI=true,
# so that CI cannot pass with the QEMU, Wine, ser2net or man checks quietly left out. Each case
# runs a real test script with a PATH that lacks the tool it needs.
# Usage: tool_missing_test.sh SOURCE_DIR
set -u
SOURCE="$1"
bare=$(mktemp -d)
trap 'rm -rf "$bare"' EXIT
# Only what the scripts need before they look for their tool.
for tool in dirname; do ln -s "$(command -v "$tool")" "$bare/$tool"; done

cases=(
    "man|/bin/bash $SOURCE/tests/package/man_pages.sh $SOURCE /nonexistent"
    "wine|/bin/bash -c 'source $SOURCE/tests/wine/wine-env.sh; wine_skip_unless_available; exit 0'"
    "qemu|/usr/bin/python3 $SOURCE/tests/vm/vm_test.py --cache $bare --orva /x --probe /x fifo_batch"
)
failed=0
for entry in "${cases[@]}"; do
    name="${entry%%|*}"
    command="${entry#*|}"
    for ci in "" true; do
        expected=77
        [[ $ci == true ]] && expected=1
        output=$(env -u CI ${ci:+CI=$ci} PATH="$bare" /bin/bash -c "$command" 2>&1)
        status=$?
        if [[ $status != "$expected" ]]; then
            echo "FAIL: $name with CI='$ci': status $status, expected $expected: $output"
            failed=1
        elif [[ $ci == true && $output != *"FAIL:"* ]]; then
            echo "FAIL: $name with CI=true failed without saying why: $output"
            failed=1
        fi
    done
done
((failed)) || echo "every missing tool skips, and fails under CI=true"
exit "$failed"
