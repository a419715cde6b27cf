#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (SHA-256), from the
# PEM certificate chain and key named by PELLNOR_SIGN_CERT and PELLNOR_SIGN_KEY.
#
# Usage: scripts/sign-exe.sh EXE
set -euo pipefail
exe=$1
signed="$exe.signed"
osslsigncode sign -certs "$PELLNOR_SIGN_CERT" -key "$PELLNOR_SIGN_KEY" -h sha256 \
    -n "pellnor-config" -in "$exe" -out "$signed" >/dev/null
mv "$signed" "$exe"
