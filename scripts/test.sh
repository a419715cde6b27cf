#!/usr/bin/env bash
# Runs every test: the unit tests in a plain and a sanitised build, a short
# fuzz run of the preset loader, and the Windows program end to end under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh native sanitize fuzz windows

jobs=$(nproc)

echo "== unit tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLNOR_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== fuzzing the preset loader (${PELLNOR_FUZZ_SECONDS:=30} s)"
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLNOR_FUZZ=ON \
    -DPELLNOR_FUZZ_SECONDS="$PELLNOR_FUZZ_SECONDS" >/dev/null
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure

echo "== pellnor-config for Windows, end to end under Wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/windows -j "$jobs"
# shellcheck source=wine-session.sh
source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$root/build/windows"
# Verbose, so the log lists every end-to-end case, not just the one binary.
ctest --test-dir build/windows --output-on-failure --verbose
