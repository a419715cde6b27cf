#!/usr/bin/env bash
# Runs one end-to-end case against a copy of the tool in a folder whose name
# has letters outside ASCII, and outside any ANSI code page together, as a
# kit unpacked under a user's own name would: the test program must take
# the path from its wide command line.
#
# Usage: check_tool_path_outside_ascii.sh WINE E2E_TESTS_EXE TOOL_EXE
#        (inside the test command's Wine session)
set -euo pipefail
wine=$1
tests_exe=$2
tool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/Prüfung 設定"
mkdir -p "$folder"
cp "$tool" "$folder/pellnor-config.exe"
"$wine" "$tests_exe" --gtest_color=no "--tool=$folder/pellnor-config.exe" \
    --gtest_filter=Cases/ConfigFlow.Runs/CleanPresetEditedAndAccepted >"$work/test.log" 2>&1 ||
    { cat "$work/test.log"; echo "FAILED: the tests could not run the tool from $folder"; exit 1; }
grep -q '^\[  PASSED  \] 1 test' "$work/test.log" ||
    { cat "$work/test.log"; echo "FAILED: the case did not run"; exit 1; }
echo "ok: the tests ran the tool from $folder"
