#!/usr/bin/env bash
# The kit's summary, as run-tests.cmd prints it on Windows, of results
# files as GoogleTest writes them: a case that failed and a program that
# never finished fail the run; a run that only passed and skipped passes.
#
# Usage: check_summary.sh WINE KIT_CHECK_EXE FIXTURES   (inside the test
#        command's Wine session)
set -euo pipefail
wine=$1
kit_check=$2
fixtures=$3
windows() { winepath -w "$1" 2>/dev/null; }
failed=0

# Runs the summary of FILES and compares its status and output.
expect() {
    local what=$1 want_status=$2 want_output=$3 status=0 output
    shift 3
    output=$("$wine" "$kit_check" summary "$@" </dev/null 2>&1 | tr -d '\r') || status=$?
    if [[ $status -ne $want_status || "$output" != "$want_output" ]]; then
        echo "FAILED: the summary of $what exited with $status (expected $want_status) and printed:"
        echo "$output"
        echo "expected:"
        echo "$want_output"
        failed=1
        return
    fi
    echo "ok: the summary of $what exits $want_status"
}

expect "a failed case" 1 "FAILED: SavedPreset.SurvivesAFullDisk
skipped: KeptOnSave.ArchiveAttribute: flow_test.cpp:4 Wine keeps no archive attribute cleared
1 passed, 1 failed, 1 skipped" "$(windows "$fixtures/one-failure.xml")"
missing=$(windows "$fixtures")\\e2e_tests.xml
expect "a failed case, a passing file and a missing one" 1 "FAILED: SavedPreset.SurvivesAFullDisk
skipped: KeptOnSave.ArchiveAttribute: flow_test.cpp:4 Wine keeps no archive attribute cleared
FAILED: $missing holds no results: its test program did not finish
3 passed, 2 failed, 1 skipped" \
    "$(windows "$fixtures/one-failure.xml")" "$(windows "$fixtures/all-passed.xml")" "$missing"
expect "a passing file" 0 "2 passed, 0 failed, 0 skipped" "$(windows "$fixtures/all-passed.xml")"
exit $failed
