#!/usr/bin/env bash
# Fuzzes the preset loader for as long as asked (default: until interrupted)
# and prints the number of executions and executions per second at the end.
# Findings land in build/fuzz/fuzz/findings and fail the run.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-0}

"$root/scripts/install-deps.sh" native fuzz
cd "$root"
cmake --preset fuzz -DPELLNOR_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz --target preset_fuzzer
# Only libFuzzer's own periodic lines and the final figures, not every new input.
ctest --preset fuzz --verbose 2>&1 |
    grep --line-buffered -E 'pulse|DONE|INITED|stat::|ERROR|SUMMARY|crash-|preset_fuzzer:|^==|tests (passed|failed)'
