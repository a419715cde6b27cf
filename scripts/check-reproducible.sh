#!/usr/bin/env bash
# Builds the release of the committed tree twice, in two fresh clones at
# different paths and at different times, and compares the archives byte
# for byte.
#
# Usage: scripts/check-reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone -q "$root" "$work/first"
git clone -q "$root" "$work/a second clone, elsewhere"
(cd "$work/first" && scripts/release.sh >"$work/first.log" 2>&1) || { cat "$work/first.log"; exit 1; }
# A second later, so that nothing of the build's own time can hide.
sleep 1
(cd "$work/a second clone, elsewhere" && scripts/release.sh >"$work/second.log" 2>&1) ||
    { cat "$work/second.log"; exit 1; }

status=0
for file in "$work/first/build/release/"*.zip "$work/first/build/release/SHA256SUMS.txt"; do
    name=$(basename "$file")
    if cmp "$file" "$work/a second clone, elsewhere/build/release/$name"; then
        echo "ok: $name is the same in both builds"
    else
        echo "FAILED: $name differs between the two builds"
        status=1
    fi
done
cat "$work/first/build/release/SHA256SUMS.txt"
exit $status
