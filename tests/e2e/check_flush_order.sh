#!/usr/bin/env bash
# Shows that a save under Wine flushes the temporary file to the disk before
# moving it over the preset. Wine splits the work: the program's own process
# writes and turns FlushFileBuffers into fsync, while the wineserver opens
# and renames files, so both are traced on one clock.
#
# Usage: check_flush_order.sh STRACE WINE UNIT_TESTS_EXE   (inside the test
#        command's Wine session)
set -euo pipefail
strace=$1
wine=$2
tests_exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The wineserver of this prefix works in a folder named after the prefix's
# device and inode.
key=$(stat -c '%d %i' "$WINEPREFIX" | awk '{printf "server-%x-%x", $1, $2}')
server=""
for pid in $(pgrep wineserver || true); do
    [[ $(readlink "/proc/$pid/cwd" || true) == */"$key" ]] && server=$pid
done
if [[ -z "$server" ]]; then
    # The session starts one that stays until the session ends; without it
    # Wine starts one per program, which ends between them.
    echo "no wineserver runs for $WINEPREFIX (its folder would be $key):" \
         "the session's persistent server has ended; wineservers running:" >&2
    for pid in $(pgrep wineserver || true); do
        echo "  $pid in $(readlink "/proc/$pid/cwd" || echo '?')" >&2
    done
    exit 1
fi

"$strace" -ttt -f -e trace=rename,renameat,renameat2 -p "$server" -o "$work/server.log" 2>"$work/attach.log" &
tracer=$!
# strace says so once it is attached; without ptrace rights it never is,
# and a trace that missed the rename would prove nothing.
attached=0
for _ in $(seq 100); do
    if grep -q attached "$work/attach.log" 2>/dev/null; then
        attached=1
        break
    fi
    sleep 0.05
done
if [[ $attached -eq 0 ]]; then
    echo "strace did not attach to wineserver $server within 5 s (it needs ptrace rights):" >&2
    cat "$work/attach.log" >&2
    kill "$tracer" 2>/dev/null || true
    exit 1
fi
"$strace" -ttt -y -f -e trace=fsync,fdatasync -o "$work/tool.log" \
    "$wine" "$tests_exe" --gtest_filter=SavePreset.WritesTheDefaultsExactly >"$work/test.log" 2>&1 ||
    { cat "$work/test.log"; exit 1; }
kill "$tracer"
wait "$tracer" 2>/dev/null || true

# The first line of a trace that matches, or the whole trace and a failure.
first_call() {
    local pattern=$1 trace=$2 missing=$3 line
    line=$(grep -m1 -oE "$pattern" "$trace" || true)
    if [[ -z "$line" ]]; then
        echo "$missing; the calls traced were:" >&2
        cat "$trace" >&2
        exit 1
    fi
    echo "$line"
}

temporary='preset\.json\.[0-9]+-[0-9]+\.tmp'
flushed=$(first_call "^[0-9]+ +[0-9.]+ f(data)?sync\([0-9]+<[^>]*/$temporary>" "$work/tool.log" \
    "the save never flushed its temporary file")
name=$(grep -oE "$temporary" <<<"$flushed")
moved=$(first_call "^[0-9]+ +[0-9.]+ rename(at2?)?\(.*/$name\", .*/preset\.json\"" "$work/server.log" \
    "no move of $name over preset.json")
flush_time=$(awk '{print $2}' <<<"$flushed")
move_time=$(awk '{print $2}' <<<"$moved")
if ! awk -v flush="$flush_time" -v move="$move_time" 'BEGIN { exit !(flush < move) }'; then
    echo "$name was moved at $move_time, before its flush at $flush_time" >&2
    exit 1
fi
echo "$name flushed at $flush_time, moved over preset.json at $move_time"
