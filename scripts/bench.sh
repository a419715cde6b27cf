#!/usr/bin/env bash
# Times loadPreset and savePreset against their floors and prints the ratios.
# Each case runs five times and the median counts. Extra arguments go to
# Google Benchmark (for example --benchmark_filter=load).
#
#   scripts/bench.sh [GOOGLE BENCHMARK ARGUMENTS]
#   scripts/bench.sh --whole-run [RUNS]
#
# --whole-run times whole runs of pellnor-config.exe under Wine, dialog
# accepted at once, in a folder beside 100,000 other files, against a floor
# program that reads the preset, shows the same dialog and replaces one file
# durably, once by a move and once with ReplaceFileW, as a file held open
# needs (default: 15 runs of each, the median counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == --whole-run ]]; then
    runs=${2:-15}
    build="$root/build/windows"
    "$root/scripts/install-deps.sh" windows
    (cd "$root" && cmake --preset windows >/dev/null &&
        cmake --build --preset windows --target pellnor-config pellnor-stand-in-encoder run_floor whole_run)
    folder="$build/bench-crowded"
    if [[ ! -f "$folder/frame100000.exr" ]]; then
        echo "Making $folder with 100,000 files"
        rm -rf "$folder"
        mkdir -p "$folder"
        (cd "$folder" && seq -f 'frame%06g.exr' 1 100000 | xargs touch)
    fi
    cp "$root/tests/unit/fixtures/default_preset.json" "$folder/preset.json"
    # shellcheck source=wine-session.sh
    source "$root/scripts/wine-session.sh"
    trap wine_session_stop EXIT
    wine_session_start "$build"
    wine "$build/bin/whole_run.exe" "$runs" "$(winepath -w "$folder")" \
        "$(winepath -w "$build/bin/pellnor-config.exe")" "$(winepath -w "$build/bin/run_floor.exe")"
    exit
fi

build="$root/build/bench"
"$root/scripts/install-deps.sh" native bench
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target preset_bench)
"$build/bench/preset_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
