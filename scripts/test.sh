#!/usr/bin/env bash
# Runs every test: the unit tests in a plain and a sanitised build, a short
# fuzz run of the preset loader, the release archive with its checks, and
# the Windows program from that archive end to end under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh native sanitize fuzz bench windows release sign workflow

jobs=$(nproc)

echo "== unit tests"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== the CI workflow for hosted Windows runners, checked without running it"
tests/workflow/check_workflow.sh

echo "== the runner of the Windows test programs, with a stand-in wine"
tests/runner/check_wine_emulator.sh

echo "== the benchmarks, once each, as a smoke run"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
ctest --preset bench

echo "== fuzzing the preset loader (${PELLNOR_FUZZ_SECONDS:=30} s)"
cmake --preset fuzz -DPELLNOR_FUZZ_SECONDS="$PELLNOR_FUZZ_SECONDS" >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz

echo "== the release archive"
# The tests are of the tree as it is, committed or not; the twice-built
# comparison below is of the commit.
PELLNOR_RELEASE_ALLOW_DIRTY=1 scripts/release.sh
shipped=$root/build/release/unpacked
rm -rf "$shipped"
unzip -q build/release/pellnor-config-*-win64.zip -d "$shipped"
shipped_exe=$(echo "$shipped"/pellnor-config-*-win64/pellnor-config.exe)
tests/release/check_signing.sh "$shipped_exe"
echo "== the release, built twice"
scripts/check-reproducible.sh

echo "== pellnor-config for Windows, end to end under Wine"
# A user's own linker flags must not cost the executable its static
# runtime; the import check below would show it.
cmake --preset windows -DCMAKE_EXE_LINKER_FLAGS=-Wl,-O1 -DPELLNOR_TESTED_EXE="$shipped_exe" >/dev/null
cmake --build --preset windows -j "$jobs"
tests/release/check_release.sh build/release build/windows/bin/pellnor-stand-in-encoder.dll
# shellcheck source=wine-session.sh
source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$root/build/windows"
# The Windows unit tests run side by side; the end-to-end cases one at a time.
ctest --preset windows -j "$jobs"

echo "== the Windows test kit, run with Wine's cmd as on Windows"
tests/release/check_kit.sh build/release/pellnor-config-*-win64-tests.zip build/windows/bin/pellnor-stand-in-encoder.dll
