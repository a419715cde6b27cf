#!/usr/bin/env bash
# Runs the Windows test kit as a Windows user would, with Wine's cmd, from a
# folder whose name has a space and a letter outside ASCII: on a machine
# where the component's class is free it must pass, and where another DLL
# holds the class it must refuse; both times the registry stays as it was.
#
# Usage: check_kit.sh KIT_ZIP STAND_IN_DLL   (inside the test command's Wine
#        session, where STAND_IN_DLL, another copy, is registered)
set -eEuo pipefail
kit_zip=$1
other_stand_in=$(winepath -w "$2" 2>/dev/null)
work=$(mktemp -d)
# A step that fails says which it was: several of them are silent Wine
# programs.
trap 'echo "FAILED: check_kit.sh, line $LINENO: \"$BASH_COMMAND\" exited with $?" >&2' ERR

folder="$work/Prüfung kit"
kit_dll() { echo "$folder"/*-tests/pellnor-stand-in-encoder.dll; }
# However it ends, the registry is left as the test command had it: the
# kit's stand-in unregistered before its folder goes (it removes only its
# own registration), and the other copy registered again.
restore_registration() {
    local status=$?
    trap - ERR
    if [[ -e "$(kit_dll)" ]]; then
        wine regsvr32 /s /u "$(winepath -w "$(kit_dll)" 2>/dev/null)" </dev/null >/dev/null 2>&1 ||
            echo "check_kit.sh: could not unregister the kit's stand-in" >&2
    fi
    wine regsvr32 /s "$other_stand_in" </dev/null >/dev/null 2>&1 ||
        echo "check_kit.sh: could not register $other_stand_in again" >&2
    rm -rf "$work"
    exit "$status"
}
trap restore_registration EXIT

mkdir -p "$folder"
unzip -q "$kit_zip" -d "$folder"
kit=$(echo "$folder"/*-tests)

# Every class registration of the machine, as a file to compare.
classes() {
    wine reg export 'HKLM\Software\Classes\CLSID' "$(winepath -w "$1" 2>/dev/null)" /y >/dev/null 2>&1 </dev/null
    [[ -s "$1" ]] || { echo "FAILED: cannot export the registry's classes"; exit 1; }
}

# A machine without the component.
wine regsvr32 /s /u "$other_stand_in" </dev/null ||
    { echo "FAILED: unregistering $other_stand_in, to free the class for the kit"; exit 1; }
classes "$work/free-before.reg"
# The saving cases run again in the folder PELLNOR_SAVE_FOLDERS names, as
# on a FAT32 disk or a share on Windows; here, a folder of its own.
saving="$work/saving cases"
mkdir -p "$saving"
saving_windows=$(winepath -w "$saving" 2>/dev/null)
run_kit() {
    (cd "$kit" && PELLNOR_SAVE_FOLDERS="$saving_windows" wine cmd /c run-tests.cmd </dev/null) >"$work/run.log" 2>&1
}
status=0
run_kit || status=$?
# Under load Wine now and then ends a start before the program runs; then
# cmd printed nothing at all, where run-tests.cmd's first line is its own.
# Only that start is made again, once; the kit's scripts, which run on
# users' machines, never start anything again.
if [[ $status -ne 0 && ! -s "$work/run.log" ]]; then
    echo "check_kit.sh: wine cmd ended with status $status before run-tests.cmd printed anything; starting it once more" >&2
    status=0
    run_kit || status=$?
fi
classes "$work/free-after.reg"
tr -d '\r' <"$work/run.log" | grep -E '^(FAILED|skipped):|passed, .* failed, .* skipped$' || true
if [[ $status -ne 0 ]]; then
    tr -d '\r' <"$work/run.log" | tail -n 40
    echo "FAILED: run-tests.cmd exited with $status"
    exit 1
fi
echo "ok: run-tests.cmd passes"
saved_cases=$(grep -o 'tests="[0-9]*"' "$kit/results/e2e_tests_in_folder_1.xml" 2>/dev/null | head -n1 | tr -dc 0-9)
if [[ -z "$saved_cases" || "$saved_cases" -eq 0 || ! -d "$saving/e2e-work" ]]; then
    echo "FAILED: the saving cases did not run again in the folder PELLNOR_SAVE_FOLDERS names"
    exit 1
fi
echo "ok: the $saved_cases saving cases ran again in the folder PELLNOR_SAVE_FOLDERS names"
cmp -s "$work/free-before.reg" "$work/free-after.reg" ||
    { diff "$work/free-before.reg" "$work/free-after.reg" | head -n 20; echo "FAILED: the kit left the registry changed"; exit 1; }
echo "ok: the kit left the component's class free, as it found it"

# A machine with another component registered for the class.
wine regsvr32 /s "$other_stand_in" </dev/null ||
    { echo "FAILED: registering $other_stand_in again, to hold the class"; exit 1; }
classes "$work/held-before.reg"
refused=0
(cd "$kit" && wine cmd /c run-tests.cmd </dev/null) >"$work/refused.log" 2>&1 || refused=$?
classes "$work/held-after.reg"
tr -d '\r' <"$work/refused.log"
if [[ $refused -ne 2 ]] || ! grep -q "has the encoder component installed" "$work/refused.log"; then
    echo "FAILED: run-tests.cmd did not refuse a foreign registration (exit $refused)"
    exit 1
fi
echo "ok: run-tests.cmd refuses a machine where another DLL holds the class"
grep -q "run check-component.cmd instead" "$work/refused.log" ||
    { echo "FAILED: the refusal does not name check-component.cmd"; exit 1; }
echo "ok: the refusal names check-component.cmd"
# Wine's prompt is always elevated, so the order is read from the script:
# a supporter on a machine with the component must hear of the check, not
# of elevation it does not need.
registration_line=$(grep -n '^kit_check.exe registration' "$kit/run-tests.cmd" | cut -d: -f1)
elevation_line=$(grep -n '^kit_check.exe elevated' "$kit/run-tests.cmd" | cut -d: -f1)
[[ -n "$registration_line" && -n "$elevation_line" && $registration_line -lt $elevation_line ]] ||
    { echo "FAILED: run-tests.cmd asks for elevation before its read-only registration check"; exit 1; }
echo "ok: run-tests.cmd checks the registration before it asks for elevation"
cmp -s "$work/held-before.reg" "$work/held-after.reg" ||
    { echo "FAILED: the refusing kit changed the registry"; exit 1; }
echo "ok: the refusing kit left the other registration as it was"

# There the component check is the kit's tool. The class is held by a copy
# of the kit's own stand-in, which is no check of a user's component: a
# verdict of its own (status 7), no call of it made, and the hint to
# remove it naming kit_check.exe by its full path. It names the report it wrote and the
# version of the pellnor-config.exe beside it, and it changes nothing.
checked=0
(cd "$kit" && wine cmd /c check-component.cmd --no-dialog </dev/null) >"$work/check.log" 2>&1 || checked=$?
classes "$work/checked-after.reg"
registered=$(grep -m1 '^   DLL: ' "$kit/results/component.txt" | sed 's/^   DLL: //' | tr -d '\r')
if [[ $checked -ne 7 || -z "$registered" ]] ||
    ! head -c 200 "$kit/results/component.txt" | grep -q "Result: NOT CHECKED: the kit's own stand-in holds the class" ||
    grep -q "DISAGREES" "$kit/results/component.txt" ||
    ! grep -qF 'kit_check.exe" remove-stand-in' "$kit/results/component.txt"; then
    tr -d '\r' <"$work/check.log" | tail -n 40
    echo "FAILED: check-component.cmd did not give the kit's own stand-in its verdict (exit $checked)"
    exit 1
fi
echo "ok: check-component.cmd gives the kit's own stand-in a verdict of its own, and names the way to remove it"
version=$("$(dirname "$0")/../../scripts/project-version.sh")
grep -q "The user's pellnor-config.exe: .*pellnor-config.exe, version $version" "$kit/results/component.txt" ||
    { echo "FAILED: the report does not give the version of the pellnor-config.exe beside the script"; exit 1; }
LC_ALL=C grep -q 'The report is ".*results\\component.txt"' "$work/check.log" ||
    { echo "FAILED: check-component.cmd did not name the report it wrote"; exit 1; }
echo "ok: the report names the version of the pellnor-config.exe beside it, and the script names the report"
(cd "$kit" && wine cmd /c check-component.cmd --nodialog </dev/null) >"$work/usage.log" 2>&1 && usage=0 || usage=$?
[[ $usage -eq 3 && ! -e "$kit/results/component.txt" ]] && ! LC_ALL=C grep -q 'The report is' "$work/usage.log" ||
    { echo "FAILED: a mistyped option left a report, or the script named one (exit $usage)"; exit 1; }
echo "ok: a mistyped option leaves no report and names none"
cmp -s "$work/held-before.reg" "$work/checked-after.reg" ||
    { echo "FAILED: check-component.cmd changed the registry"; exit 1; }
[[ ! -e "$kit/preset.json" ]] || { echo "FAILED: check-component.cmd wrote a preset.json"; exit 1; }
echo "ok: check-component.cmd left the registry as it was and wrote no preset"

# Windows Sandbox is not here: the script writes its configuration, says
# how to turn the sandbox on, and fails; the configuration maps this very
# folder, writable, and runs its run-tests.cmd at logon.
sandboxed=0
(cd "$kit" && wine cmd /c run-in-sandbox.cmd </dev/null) >"$work/sandbox.log" 2>&1 || sandboxed=$?
if [[ $sandboxed -ne 2 ]] || ! grep -q "Windows Sandbox is not turned on here" "$work/sandbox.log"; then
    tr -d '\r' <"$work/sandbox.log"
    echo "FAILED: run-in-sandbox.cmd did not say that Windows Sandbox is missing (exit $sandboxed)"
    exit 1
fi
/usr/bin/python3 - "$kit/pellnor-tests.wsb" "$(winepath -w "$kit" 2>/dev/null)" <<'PY' ||
import sys
import xml.etree.ElementTree as tree

root = tree.parse(sys.argv[1]).getroot()
assert root.tag == "Configuration", root.tag
folders = root.findall("./MappedFolders/MappedFolder")
assert len(folders) == 1, len(folders)
host = folders[0].findtext("HostFolder")
assert host == sys.argv[2], (host, sys.argv[2])
assert folders[0].findtext("ReadOnly") == "false"
inside = folders[0].findtext("SandboxFolder")
assert inside and inside.startswith("C:\\"), inside
command = root.findtext("./LogonCommand/Command")
assert command == "cmd.exe /k " + inside + "\\run-tests.cmd", command
PY
    { echo "FAILED: pellnor-tests.wsb is not the sandbox configuration of this kit"; exit 1; }
echo "ok: run-in-sandbox.cmd writes a sandbox configuration that maps this kit, writable, and runs run-tests.cmd"
