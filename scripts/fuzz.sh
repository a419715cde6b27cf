#!/usr/bin/env bash
# Fuzzes the preset loader for as long as asked (default: until interrupted)
# and prints the number of executions and executions per second at the end.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-0}
build="$root/build/fuzz"

"$root/scripts/install-deps.sh" native fuzz
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target preset_fuzzer)
mkdir -p "$build/corpus" "$build/findings"

# Only libFuzzer's own periodic lines and the final figures, not every new input.
ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/preset_fuzzer" "$build/corpus" "$root/fuzz/corpus" \
    -dict="$root/fuzz/preset.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -reduce_inputs=1 -artifact_prefix="$build/findings/" 2>&1 |
    grep --line-buffered -E 'pulse|DONE|INITED|stat::|ERROR|SUMMARY|crash-|preset_fuzzer:|^==' || true
if compgen -G "$build/findings/*" >/dev/null; then
    echo "findings in $build/findings" >&2
    exit 1
fi
