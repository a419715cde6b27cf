#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those still missing.
# Usage: scripts/install-deps.sh GROUP...
#   (native, sanitize, windows, fuzz, bench, screenshot, release, sign)
set -euo pipefail

packages=()
for group in "$@"; do
    case "$group" in
        native)     packages+=(cmake ninja-build g++ nlohmann-json3-dev libgtest-dev) ;;
        sanitize)   packages+=(g++ libgtest-dev) ;;
        windows)    packages+=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               googletest nlohmann-json3-dev wine wine64 fonts-wine xvfb x11-utils
                               strace) ;;
        fuzz)       packages+=(clang libclang-rt-14-dev) ;;
        bench)      packages+=(cmake ninja-build g++ libbenchmark-dev) ;;
        screenshot) packages+=(imagemagick x11-utils) ;;
        release)    packages+=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               nlohmann-json3-dev zip git) ;;
        sign)       packages+=(osslsigncode openssl) ;;
        *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
# Drop repeats so the printed line is the one to type.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Install them as root, then run this again:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; refresh them once, not on every run.
if ! "${install[@]}" >/tmp/pellnor-apt.log 2>&1; then
    apt-get update -qq
    "${install[@]}"
fi
