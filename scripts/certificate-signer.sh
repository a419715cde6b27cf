#!/usr/bin/env bash
# The signer a PEM certificate (the first of a chain) names: its subject's
# organisation (O), else its common name (CN). The description given to
# the signing tool names the program, not who signed it.
#
# Usage: scripts/certificate-signer.sh CERT.pem
set -euo pipefail
subject=$(openssl x509 -in "$1" -noout -subject -nameopt sep_multiline,utf8,sname)
organisation=$(sed -n 's/^ *O=//p' <<<"$subject" | head -n1)
common=$(sed -n 's/^ *CN=//p' <<<"$subject" | head -n1)
echo "${organisation:-$common}"
