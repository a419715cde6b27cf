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
listing=0
for argument in "$@"; do
    [[ "$argument" == --gtest_list_tests ]] && listing=1
done

out=$(mktemp) err=$(mktemp)
marker=$(mktemp -u "${TMPDIR:-/tmp}/pellnor-start.XXXXXX")
trap 'rm -f "$out" "$err" "$marker"' EXIT

# One start: its status, standard output and error in $out and $err, and
# then on this script's own streams (a start that never ran has none). The
# program's earliest static initialiser (tests/common/start_marker.cpp)
# makes the marker, a fresh one for each start, named as Wine names the
# host's root (Z:).
start() {
    rm -f "$marker"
    PELLNOR_START_MARKER="Z:${marker//\//\\}" "$wine" "$@" >"$out" 2>"$err" &
    program=$!
    trap 'kill "$program" 2>/dev/null; cat "$out"; cat "$err" >&2; rm -f "$out" "$err" "$marker"; exit 143' TERM INT
    wait "$program"
    status=$?
    trap - TERM INT
    cat "$out"
    cat "$err" >&2
}

start "$@"
# Under load Wine now and then ends a start before the program runs: a
# status that is not 0, no marker, and nothing at all on either stream
# (seen: a fault-matrix case that failed in 0.02 s and printed nothing).
# Only that start is made again; silence alone is no proof, since a
# program that crashed after its marker prints nothing either.
if [[ $status -ne 0 && ! -e "$marker" && ! -s "$out" && ! -s "$err" ]]; then
    echo "wine-emulator: the start ended with status $status before the program ran (no start marker," \
         "no output, nothing on standard error); starting it once more" >&2
    start "$@"
fi

# The host's loader, not the program, may fail as a Wine process exits:
# "Inconsistency detected by ld.so: dl-fini.c: ... _dl_fini: Assertion"
# after the program printed its result. Only then, and only when that
# result was Google Test's pass with no failure in it, is the program run
# once more, and that run's status stands.
if [[ $status -ne 0 ]] && grep -q 'Inconsistency detected by ld.so' "$err" &&
   grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
    echo "wine-emulator: every case passed, then the host's loader failed as Wine's process ended" \
         "(status $status); running it once more" >&2
    start "$@"
fi

# A Google Test program that ends with 0 but never printed its pass line
# did not run its cases.
if [[ $status -eq 0 && $listing -eq 0 ]] && ! grep -q '^\[  PASSED  \]' "$out"; then
    echo "wine-emulator: the program ended with 0 without Google Test's \"[  PASSED  ]\" line: failed" >&2
    exit 1
fi
exit "$status"
