#!/usr/bin/env bash
# Plays scripts/wine-emulator.sh a stand-in wine for each kind of start it
# may meet, and checks which it starts again: only a start that never ran.
#
# Usage: tests/runner/check_wine_emulator.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in: it counts its starts, and on each one does what $MODE asks
# of that start ("never-ran", "marker-then-dies", "silent-zero", "pass").
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
count=$(( $(cat "$COUNTER" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$COUNTER"
marker=${PELLNOR_START_MARKER#Z:}
marker=${marker//\\//}
mode=$(cut -d, -f"$count" <<<"$MODES")
case "$mode" in
    never-ran) exit 1 ;;
    marker-then-dies) : >"$marker"; exit 1 ;;
    silent-zero) : >"$marker"; exit 0 ;;
    pass) : >"$marker"; echo "[  PASSED  ] 1 test."; exit 0 ;;
esac
STANDIN
chmod +x "$work/wine"

failed=0
# MODES for each start, the status expected, how many starts, and a name.
expect() {
    local modes=$1 status=$2 starts=$3 name=$4 got=0
    rm -f "$work/count"
    COUNTER="$work/count" MODES="$modes" WINEPREFIX="$work" DISPLAY=:0 \
        "$root/scripts/wine-emulator.sh" "$work/wine" program.exe >"$work/out" 2>"$work/err" || got=$?
    if [[ $got -ne $status || $(cat "$work/count") -ne $starts ]]; then
        echo "FAILED: $name: status $got after $(cat "$work/count") starts, expected $status after $starts"
        cat "$work/err"
        failed=1
        return
    fi
    echo "ok: $name"
}
expect never-ran,pass 0 2 "a start that never ran (no marker, silent, status 1) is started again, and its second status stands"
grep -q "starting it once more" "$work/err" ||
    { echo "FAILED: the second start is not announced on standard error"; failed=1; }
expect never-ran,never-ran 1 2 "it is started again once only"
expect marker-then-dies 1 1 "a program that made its marker and then died silently is not started again, and fails"
expect silent-zero 1 1 "a program that ends with 0 without Google Test's pass line fails"
expect pass 0 1 "a program that passed passes"
exit "$failed"
