#!/usr/bin/env bash
# Writes the Windows users' read-me of a release, as scripts/release.sh
# puts it in the archive: CR LF line ends, the release's version where it
# names its files, and the paragraph on signing that this release's
# executable bears out.
#
# Usage: scripts/render-readme.sh VERSION SIGNER <packaging/README.txt >README.txt
# SIGNER is the name the signing certificate's subject gives (its
# organisation, else its common name), or empty for an unsigned release.
set -euo pipefail
version=$1
signer=$2
awk -v signer="$signer" -v version="$version" '
    /^@IF_SIGNED@$/   { keep = signer != ""; inside = 1; next }
    /^@IF_UNSIGNED@$/ { keep = signer == ""; inside = 1; next }
    /^@END_IF@$/      { inside = 0; next }
    inside && !keep   { next }
    { gsub(/@VERSION@/, version); gsub(/@SIGNER@/, signer); print }
' | sed -e 's/\r*$/\r/'
