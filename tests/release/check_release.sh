#!/usr/bin/env bash
# Checks the release archive that scripts/release.sh made: its hash, what it
# holds, that its executable is stripped and small, and that the one version
# of project(VERSION) reached every place that shows it.
#
# Usage: check_release.sh RELEASE_FOLDER STAND_IN_DLL
set -uo pipefail
release=$1
stand_in=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
passed=0
failed=0

check() {
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}

version=$("$root/scripts/project-version.sh")
name=pellnor-config-$version-win64
archive=$release/$name.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$archive" -d "$work"
exe=$work/$name/pellnor-config.exe
objdump=x86_64-w64-mingw32-objdump

check "the archive is named for version $version" test -f "$archive"
check "SHA256SUMS.txt lists the archive with its hash" \
    bash -c "cd '$release' && grep -q ' $name.zip\$' SHA256SUMS.txt && sha256sum -c --quiet --ignore-missing SHA256SUMS.txt"
listing=$(cd "$work" && find . -type f | sort | tr '\n' ' ')
expected="./$name/CHANGELOG.txt ./$name/LICENSE ./$name/README.txt ./$name/THIRD-PARTY-NOTICES.txt ./$name/pellnor-config.exe "
check "the archive holds the program and its papers, nothing else" test "$listing" = "$expected"

check "SHA256SUMS.txt lists the archive's pellnor-config.exe with its hash" \
    bash -c "grep ' pellnor-config.exe\$' '$release/SHA256SUMS.txt' | (cd '$work/$name' && sha256sum -c --quiet)"
check "the read-me names the release's own files, its version filled in" \
    bash -c "grep -q 'certutil -hashfile $name.zip SHA256' '$work/$name/README.txt' && ! grep -q '@VERSION@' '$work/$name/README.txt'"
check "SHA256SUMS.txt keeps LF line ends, which every shasum tool reads" bash -c "! grep -q \$'\\r' '$release/SHA256SUMS.txt'"
check "the read-me of this unsigned release says it is not signed, and names no signer" \
    bash -c "grep -q 'The release is not' '$work/$name/README.txt' && ! grep -q 'is signed by' '$work/$name/README.txt' && ! grep -q '@' '$work/$name/README.txt'"
check "the changelog opens in Notepad, its top entry $version" \
    bash -c "head -n 4 '$work/$name/CHANGELOG.txt' | grep -qx '$version'\$'\r'"
size=$(stat -c %s "$exe")
echo "   pellnor-config.exe: $size bytes"
check "the executable is at most 450 KiB" test "$size" -le $((450 * 1024))
check "the executable has no symbols" grep -q 'no symbols' <<<"$($objdump -t "$exe" 2>&1)"
check "the executable has no debug information" test -z "$($objdump -h "$exe" | grep debug)"

dump=$($objdump -p "$exe")
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
image_version=$(awk '/MajorImageVersion/ {major=$2} /MinorImageVersion/ {minor=$2} END {print major "." minor}' <<<"$dump")
check "the image version is $major.$minor" test "$image_version" = "$major.$minor"
resource_strings=$(strings -el "$exe")
# FileVersion and ProductVersion.
check "the version resource says $version" test "$(grep -cx "$version" <<<"$resource_strings")" -ge 2
copyright=$(grep -m1 '^Copyright' "$root/LICENSE")
check "the version resource holds the copyright of LICENSE" grep -qxF "$copyright" <<<"$resource_strings"
holder=$(sed -E 's/^Copyright \(c\) [0-9]+ //' <<<"$copyright")
check "the version resource's CompanyName is $holder, the holder LICENSE names" \
    bash -c "grep -qx 'CompanyName' <<<\"\$1\" && grep -qxF \"\$2\" <<<\"\$1\"" _ "$resource_strings" "$holder"
check "the manifest's assemblyIdentity is version $version.0" \
    grep -q "name=\"Pellnor.Config\" version=\"$version.0\"" "$exe"
check "the stand-in's version resource says $version" \
    test "$(strings -el "$stand_in" | grep -cx "$version")" -ge 2
check "the top entry of CHANGELOG.md is $version" \
    test "$(grep -m1 '^## ' "$root/CHANGELOG.md")" = "## $version"
# Each image of the icon is a PNG whose header gives its size.
for px in 16 32 48 256; do
    header=$(printf 'IHDR\\x00\\x00\\x%02x\\x%02x\\x00\\x00\\x%02x\\x%02x' \
        $((px >> 8)) $((px & 255)) $((px >> 8)) $((px & 255)))
    check "the icon has a $px-pixel image" bash -c "LC_ALL=C grep -qaP '$header' '$exe'"
done
# The notices name the JSON library the build compiled, read from its header.
json_headers=$release/build/json-include/nlohmann/
json_version=$(for part in MAJOR MINOR PATCH; do
                   grep -rh -m1 "#define NLOHMANN_JSON_VERSION_$part " "$json_headers" | awk '{print $3}' | head -n1
               done | paste -sd.)
check "THIRD-PARTY-NOTICES.txt names nlohmann/json $json_version, which the build used" \
    grep -q "^Version $json_version is built in" "$work/$name/THIRD-PARTY-NOTICES.txt"
check "the text files have Windows line ends, each one CR" \
    bash -c "for f in '$work/$name'/*.txt '$work/$name/LICENSE'; do
                 [[ \$(grep -c \$'\r\$' \"\$f\") -eq \$(wc -l <\"\$f\") ]] && ! grep -q \$'\r\r' \"\$f\" || exit 1
             done"

# Notepad before Windows 10 reads a file without a byte-order mark in the
# ANSI code page.
check "the text files are plain ASCII, which every Notepad reads alike" \
    bash -c "! LC_ALL=C grep -qP '[^\\x00-\\x7F]' '$work/$name'/*.txt '$work/$name/LICENSE'"

# The test kit: its programs and papers, and the release's very executable.
kit_name=$name-tests
kit_archive=$release/$kit_name.zip
unzip -q "$kit_archive" -d "$work"
check "SHA256SUMS.txt lists the test kit with its hash" grep -q " $kit_name.zip\$" "$release/SHA256SUMS.txt"
kit_listing=$(cd "$work" && find "./$kit_name" -type f | sort | tr '\n' ' ')
# packaging/kit/files.txt, with "fixtures/" standing for every unit-test fixture.
kit_expected=$(sed -e '/^#/d' -e '/^$/d' "$root/packaging/kit/files.txt" | while read -r entry; do
    if [[ "$entry" == fixtures/ ]]; then
        for fixture in "$root"/tests/unit/fixtures/*; do echo "./$kit_name/fixtures/$(basename "$fixture")"; done
    else
        echo "./$kit_name/$entry"
    fi
done | sort | tr '\n' ' ')
check "the test kit holds what packaging/kit/files.txt names, nothing else" \
    test "$kit_listing" = "$kit_expected"
check "the test kit's pellnor-config.exe is the release's, byte for byte" cmp "$exe" "$work/$kit_name/pellnor-config.exe"
check "the test kit's SHA-256 of pellnor-config.exe is the release's" \
    test "$(tr -d '\r' <"$work/$kit_name/pellnor-config.exe.sha256")" = "$(cd "$work/$name" && sha256sum pellnor-config.exe)"
# Its report names this version, and so does its Properties page.
check "the test kit's component_check.exe has a version resource saying $version" \
    test "$(strings -el "$work/$kit_name/component_check.exe" | grep -cx "$version")" -ge 2

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
