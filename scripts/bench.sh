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
# needs (default: 15 runs of each, the median counts). Its environment:
#   PELLNOR_BENCH_TOOL_EXE       the pellnor-config.exe to time (default: the
#                                one built here)
#   PELLNOR_BENCH_BASELINE_EXE   another one, an earlier release, timed in
#                                turns with it; PELLNOR_BENCH_BASELINE_LABEL
#                                names it (default: baseline)
#   PELLNOR_BENCH_HOLDER=1       another handle holds preset.json through each
#                                run of a tool, without sharing its deletion
#   PELLNOR_BENCH_SCANS=1        then counts, in an untimed pass under strace,
#                                each program's reads of the whole folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == --whole-run ]]; then
    runs=${2:-15}
    build="$root/build/windows"
    "$root/scripts/install-deps.sh" windows
    tool=${PELLNOR_BENCH_TOOL_EXE:-$build/bin/pellnor-config.exe}
    baseline=${PELLNOR_BENCH_BASELINE_EXE:-}
    targets=(pellnor-stand-in-encoder run_floor whole_run)
    [[ -n "${PELLNOR_BENCH_TOOL_EXE:-}" ]] || targets+=(pellnor-config)
    scans=${PELLNOR_BENCH_SCANS:-}
    if [[ "$scans" == 1 ]]; then
        "$root/scripts/install-deps.sh" scans
    fi
    (cd "$root" && cmake --preset windows >/dev/null &&
        cmake --build --preset windows --target "${targets[@]}")
    for exe in "$tool" ${baseline:+"$baseline"}; do
        [[ -f "$exe" ]] || { echo "no such program: $exe" >&2; exit 1; }
    done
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
    holder=()
    [[ "${PELLNOR_BENCH_HOLDER:-}" == 1 ]] && holder=(--holder)
    label=${PELLNOR_BENCH_BASELINE_LABEL:-baseline}
    # whole_run's arguments after RUNS.
    programs=("$(winepath -w "$folder")" "$(winepath -w "$tool")" "$(winepath -w "$build/bin/run_floor.exe")")
    [[ -n "$baseline" ]] && programs+=("$(winepath -w "$baseline")" "$label")
    wine "$build/bin/whole_run.exe" "${holder[@]}" "$runs" "${programs[@]}"
    if [[ "$scans" == 1 ]]; then
        # strace slows each call it stops at, so this pass is not timed, and
        # comes after the timed one, which it then cannot disturb.
        rounds=3
        trace="$build/bench-scans.trace"
        echo "Counting the folder's scans in $rounds more runs of each program, untimed, under strace"
        strace -f --seccomp-bpf -q -y -s 4096 -e signal=none -e trace=execve,clone,clone3,fork,vfork,getdents64 \
            -o "$trace" wine "$build/bin/whole_run.exe" "${holder[@]}" "$rounds" "${programs[@]}" >/dev/null
        labels=pellnor-config paths=${programs[1]}
        [[ -n "$baseline" ]] && labels+=$'\n'$label paths+=$'\n'${programs[3]}
        labels+=$'\nfloor (move)\nfloor (replace)' paths+=$'\n'${programs[2]}$'\n'${programs[2]}
        SCAN_FOLDER=$(realpath "$folder") SCAN_ROUNDS=$rounds SCAN_LABELS=$labels SCAN_PATHS=$paths \
            awk -f "$root/bench/windows/folder_scans.awk" "$trace"
    fi
    exit
fi

build="$root/build/bench"
"$root/scripts/install-deps.sh" native bench
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target preset_bench)
"$build/bench/preset_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
