#!/usr/bin/env bash
# How ctest runs the Windows test programs, and lists their cases: under
# Wine, in the session that scripts/test.sh starts (scripts/wine-session.sh).
#
# Usage: wine-emulator.sh WINE PROGRAM [ARGUMENTS]
# Outside one, Wine would make a prefix of its own in ~/.wine, and a desktop
# started there without a display breaks the windows of later runs.
if [[ -z "${WINEPREFIX:-}" || -z "${DISPLAY:-}" ]]; then
    echo "wine-emulator: no Wine session (WINEPREFIX and DISPLAY are not set);" \
         "run scripts/test.sh, or source scripts/wine-session.sh and call wine_session_start" >&2
    exit 1
fi
wine=$1
shift

# The host's loader, not the program, may fail as a Wine process exits:
# "Inconsistency detected by ld.so: dl-fini.c: ... _dl_fini: Assertion"
# after the program printed its result. Only then, and only when that
# result was Google Test's pass with no failure in it, is the program run
# once more, and that run's status stands: a case that failed, or printed
# no pass, is never run again.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err" &
program=$!
trap 'kill "$program" 2>/dev/null; cat "$out"; cat "$err" >&2; rm -f "$out" "$err"; exit 143' TERM INT
wait "$program"
status=$?
cat "$out"
cat "$err" >&2
if [[ $status -ne 0 ]] && grep -q 'Inconsistency detected by ld.so' "$err" &&
   grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
    echo "wine-emulator: every case passed, then the host's loader failed as Wine's process ended" \
         "(status $status); running it once more" >&2
    trap - EXIT TERM INT
    rm -f "$out" "$err"
    exec "$wine" "$@"
fi
exit "$status"
