#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (SHA-256), from the
# PEM certificate chain and key named by PELLNOR_SIGN_CERT and PELLNOR_SIGN_KEY.
# With PELLNOR_SIGN_TIMESTAMP_URL set, a time-stamping authority at that
# address (RFC 3161) vouches for when it was signed, so that the signature
# still verifies once the certificate has expired. Off unless asked for:
# signing then needs that server on the network.
#
# Usage: scripts/sign-exe.sh EXE
set -euo pipefail
exe=$1
signed="$exe.signed"
timestamp=()
if [[ -n "${PELLNOR_SIGN_TIMESTAMP_URL:-}" ]]; then
    timestamp=(-ts "$PELLNOR_SIGN_TIMESTAMP_URL")
fi
osslsigncode sign -certs "$PELLNOR_SIGN_CERT" -key "$PELLNOR_SIGN_KEY" -h sha256 \
    -n "pellnor-config" "${timestamp[@]}" -in "$exe" -out "$signed" >/dev/null
mv "$signed" "$exe"
