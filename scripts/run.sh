#!/usr/bin/env bash
# Builds pellnor-config for Windows and runs it under Wine, against the
# stand-in encoder component, in a working folder; then prints the preset.
# With a display, the real dialog shows there; without one, a virtual display
# is used, the dialog is saved as a screenshot and accepted automatically.
#
# Usage: scripts/run.sh [WORKING_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/windows"
folder=${1:-$build/run}

"$root/scripts/install-deps.sh" windows screenshot
(cd "$root" && cmake --preset windows >/dev/null &&
    cmake --build --preset windows --target pellnor-config pellnor-stand-in-encoder demo_driver)

mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

# shellcheck source=wine-session.sh
source "$root/scripts/wine-session.sh"
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
    interactive=1
    wine_session_start "$build" current
else
    interactive=0
    wine_session_start "$build" virtual
fi
trap wine_session_stop EXIT

tool="$build/bin/pellnor-config.exe"
driver="$build/bin/demo_driver.exe"
status=0
if [[ $interactive -eq 1 ]]; then
    echo "pellnor-config is running on $DISPLAY in $folder"
    (cd "$folder" && wine "$tool") || status=$?
else
    (cd "$folder" && exec wine "$tool") &
    tool_pid=$!
    shown=$(wine "$driver" wait)
    echo "$shown"
    screenshot="$build/encoder-settings.png"
    geometry=$(sed -n 's/^geometry //p' <<<"$shown" | tr -d '\r')
    import -window root -crop "$geometry" "$screenshot"
    echo "screenshot of the dialog: $screenshot"
    wine "$driver" accept
    wait "$tool_pid" || status=$?
fi

echo "pellnor-config ended with exit status $status"
if [[ -f "$folder/preset.json" ]]; then
    echo "$folder/preset.json:"
    cat "$folder/preset.json"
    echo
else
    echo "no preset.json in $folder"
fi
