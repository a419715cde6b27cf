#!/usr/bin/env bash
# Builds the release from a clean tree:
#   build/release/pellnor-config-<version>-win64.zip         the portable archive
#   build/release/pellnor-config-<version>-win64-tests.zip   the test kit for Windows
#   build/release/SHA256SUMS.txt                                  their SHA-256 hashes
# Two runs of the same commit, in any folder and at any time, give the same
# bytes. With PELLNOR_SIGN_CERT and PELLNOR_SIGN_KEY (PEM files) set, the
# executable is signed before it is archived.
#
# Usage: scripts/release.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

groups=(release kit)
signing=0
if [[ -n "${PELLNOR_SIGN_CERT:-}${PELLNOR_SIGN_KEY:-}" ]]; then
    [[ -n "${PELLNOR_SIGN_CERT:-}" && -n "${PELLNOR_SIGN_KEY:-}" ]] || {
        echo "release: set both PELLNOR_SIGN_CERT and PELLNOR_SIGN_KEY, or neither" >&2
        exit 2
    }
    signing=1
    groups+=(sign)
fi
scripts/install-deps.sh "${groups[@]}"

# An archive built from changes that no commit holds cannot be built again.
if [[ -n "$(git status --porcelain 2>/dev/null)" ]]; then
    if [[ "${PELLNOR_RELEASE_ALLOW_DIRTY:-}" != 1 ]]; then
        echo "release: the work tree differs from its commit; commit first, or set" \
             "PELLNOR_RELEASE_ALLOW_DIRTY=1 for an archive that is not the commit's" >&2
        exit 1
    fi
    echo "release: the work tree differs from its commit, so this archive is not the commit's" >&2
fi
out=build/release
rm -rf "$out"
# Every time stamp that reaches the archive is the commit's own.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

cmake --preset release >/dev/null
cmake --build --preset release
version=$(scripts/project-version.sh)
name=pellnor-config-$version-win64
stage=$out/stage/$name
mkdir -p "$stage"

# strip stamps the header with SOURCE_DATE_EPOCH, not the current time.
x86_64-w64-mingw32-strip --strip-all -o "$stage/pellnor-config.exe" "$out/build/bin/pellnor-config.exe"
if [[ $signing -eq 1 ]]; then
    scripts/sign-exe.sh "$stage/pellnor-config.exe"
fi
# Text for Windows users, who may open it in any editor: CR LF line ends,
# whatever the line ends of the file in the tree, and the release's own
# version where the read-me names its files.
for text in LICENSE "$out/build/THIRD-PARTY-NOTICES.txt"; do
    sed -e 's/\r*$/\r/' -e "s/@VERSION@/$version/g" "$text" >"$stage/$(basename "$text")"
done
# The read-me's paragraph on signing follows what this release bears out.
signer=""
if [[ $signing -eq 1 ]]; then
    signer=$(scripts/certificate-signer.sh "$PELLNOR_SIGN_CERT")
fi
scripts/render-readme.sh "$version" "$signer" <packaging/README.txt >"$stage/README.txt"
# The changelog as a text file that Notepad opens, its headings underlined
# instead of marked up.
awk '/^# /  { t = substr($0, 3); print t; gsub(/./, "=", t); print t; next }
     /^## / { t = substr($0, 4); print t; gsub(/./, "-", t); print t; next }
     { print }' CHANGELOG.md | sed 's/\r*$/\r/' >"$stage/CHANGELOG.txt"

# The test kit: the test programs, the stand-in component and the very
# executable of the archive, whose SHA-256 the kit checks before it tests.
cmake --preset kit >/dev/null
cmake --build --preset kit
kit=$out/stage/$name-tests
mkdir -p "$kit"
mapfile -t kit_files < <(sed -e '/^#/d' -e '/^$/d' packaging/kit/files.txt)
kit_entries=()
for entry in "${kit_files[@]}"; do
    case "$entry" in
        pellnor-config.exe) cp "$stage/pellnor-config.exe" "$kit/pellnor-config.exe" ;;
        pellnor-config.exe.sha256)
            (cd "$stage" && sha256sum pellnor-config.exe) | sed 's/$/\r/' >"$kit/$entry" ;;
        *.exe | *.dll) x86_64-w64-mingw32-strip --strip-all -o "$kit/$entry" "$out/kit-build/bin/$entry" ;;
        *.cmd | *.txt) sed 's/\r*$/\r/' "packaging/kit/$entry" >"$kit/$entry" ;;
        fixtures/)
            mkdir -p "$kit/fixtures"
            for fixture in tests/unit/fixtures/*; do
                cp "$fixture" "$kit/fixtures/"
                kit_entries+=("fixtures/$(basename "$fixture")")
            done
            continue ;;
        *) echo "release: packaging/kit/files.txt names $entry, which nothing makes" >&2; exit 1 ;;
    esac
    kit_entries+=("$entry")
done

# The same bytes every time: fixed permissions and times, entries in a fixed
# order, no directory entries and no extra fields (which hold more times and
# the owner's ids).
find "$out/stage" -type f -exec chmod 0644 {} +
find "$out/stage" -type f -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
entries=(pellnor-config.exe README.txt CHANGELOG.txt LICENSE THIRD-PARTY-NOTICES.txt)
(cd "$out/stage" && TZ=UTC zip -q -X -D -9 "../$name.zip" "${entries[@]/#/$name/}")
(cd "$out/stage" && TZ=UTC zip -q -X -D -9 "../$name-tests.zip" "${kit_entries[@]/#/$name-tests/}")
# The program too, so that it can be checked once unpacked, or where it was
# copied on its own.
(cd "$out" && sha256sum "$name.zip" "$name-tests.zip" >SHA256SUMS.txt)
(cd "$stage" && sha256sum pellnor-config.exe) >>"$out/SHA256SUMS.txt"
rm -rf "$out/stage"

echo "release: $out/$name.zip"
echo "test kit: $out/$name-tests.zip"
cat "$out/SHA256SUMS.txt"
