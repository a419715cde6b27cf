#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those still missing.
# Usage: scripts/install-deps.sh GROUP...
#   (native, sanitize, windows, fuzz, bench, scans, screenshot, release, kit,
#    sign, workflow)
set -euo pipefail

# The major version of the clang that is installed, or else of the one that
# Debian's "clang" package would bring.
clang_major() {
    if command -v clang >/dev/null 2>&1; then
        clang -dumpversion | cut -d. -f1
    else
        apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1
    fi
}

packages=()
for group in "$@"; do
    case "$group" in
        native)     packages+=(cmake ninja-build g++ nlohmann-json3-dev libgtest-dev) ;;
        sanitize)   packages+=(cmake ninja-build g++ nlohmann-json3-dev libgtest-dev) ;;
        windows)    packages+=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               googletest nlohmann-json3-dev wine wine64 fonts-wine xvfb x11-utils
                               python3-pefile unzip) ;;
        fuzz)       packages+=(cmake ninja-build clang nlohmann-json3-dev) ;;
        bench)      packages+=(cmake ninja-build g++ nlohmann-json3-dev libbenchmark-dev) ;;
        # The whole-run bench's count of the folder's scans.
        scans)      packages+=(strace) ;;
        screenshot) packages+=(imagemagick x11-utils) ;;
        release)    packages+=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               nlohmann-json3-dev zip unzip git) ;;
        kit)        packages+=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               googletest nlohmann-json3-dev) ;;
        sign)       packages+=(osslsigncode openssl) ;;
        # Node.js runs actionlint; one that came with the machine will do.
        workflow)   packages+=(python3-yaml)
                    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
                        packages+=(nodejs npm)
                    fi ;;
        *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing_of() {
    local package status
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [[ "$status" == "install ok installed" ]] || echo "$package"
    done | sort -u
}

install() {
    local missing
    mapfile -t missing < <(missing_of "$@")
    [[ ${#missing[@]} -eq 0 ]] && return 0
    local command=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages. Install them as root, then run this again:" >&2
        echo "  apt-get update && ${command[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    local log
    log=$(mktemp)
    # A fresh machine has no package lists yet; refresh them once, not on every run.
    if ! "${command[@]}" >"$log" 2>&1; then
        apt-get update -qq
        "${command[@]}"
    fi
    rm -f "$log"
}

install "${packages[@]}"
# libFuzzer comes with clang's runtime, whose package carries clang's version.
if [[ " $* " == *" fuzz "* ]]; then
    major=$(clang_major)
    [[ -n "$major" ]] || { echo "install-deps: cannot tell which clang to fit" >&2; exit 1; }
    install "libclang-rt-$major-dev"
fi
