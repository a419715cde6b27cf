#!/usr/bin/env bash
# Prints the version that project(VERSION) in CMakeLists.txt gives, the one
# place it is written; the release scripts and their checks all ask here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(pellnor-config VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || { echo "project-version: no version in $root/CMakeLists.txt" >&2; exit 1; }
echo "$version"
