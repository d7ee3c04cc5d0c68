# Sourced by the test scripts. A test that cannot run because a tool it drives is missing skips
# (status 77) on a developer's machine, but fails under CI=true: there ./scripts/test has
# installed every tool, so a missing one means the suite did not really run.
tool_missing() {
    if [[ "${CI:-}" == true ]]; then
        echo "FAIL: $* (CI=true: a missing tool fails the test instead of skipping it)"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}
