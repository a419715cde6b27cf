#!/usr/bin/env bash
# Times loadPreset and savePreset against their floors and prints the ratios.
# Each case runs five times and the median counts. Extra arguments go to
# Google Benchmark (for example --benchmark_filter=load).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

"$root/scripts/install-deps.sh" native bench
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target preset_bench)
"$build/bench/preset_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
