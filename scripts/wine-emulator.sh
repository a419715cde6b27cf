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
exec "$wine" "$@"
