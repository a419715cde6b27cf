#!/usr/bin/env bash
# Signs a copy of the release's executable the way scripts/release.sh does,
# with a certificate authority made for the test, and shows that the
# signature verifies against that authority and fails after a one-byte change.
#
# Usage: check_signing.sh EXE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=pellnor test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/O=Pellnor Test Signers/CN=pellnor test signer" \
    -keyout signer.key -out signer.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile signer.ext -out signer.pem 2>/dev/null

cp "$exe" signed.exe
PELLNOR_SIGN_CERT=signer.pem PELLNOR_SIGN_KEY=signer.key "$root/scripts/sign-exe.sh" signed.exe

if ! osslsigncode verify -CAfile ca.pem -in signed.exe >verify.log 2>&1; then
    cat verify.log
    echo "FAILED: the signed executable does not verify against the test authority"
    exit 1
fi
echo "ok: the signed executable verifies against the test authority"

# One byte of code changed: the first byte of the .text section.
text_offset=$((0x$(x86_64-w64-mingw32-objdump -h signed.exe | awk '$2 == ".text" {print $6}')))
cp signed.exe tampered.exe
byte=$(od -An -tu1 -j "$text_offset" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of=tampered.exe bs=1 seek="$text_offset" conv=notrunc status=none
if osslsigncode verify -CAfile ca.pem -in tampered.exe >tampered.log 2>&1; then
    cat tampered.log
    echo "FAILED: a changed executable still verifies"
    exit 1
fi
echo "ok: one changed byte breaks the signature"

# The read-me of a signed release names the signer the signature carries,
# its subject's organisation; never the description given to the tool.
signature_signer=$(osslsigncode verify -CAfile ca.pem -in signed.exe 2>/dev/null |
    sed -n 's#^[[:space:]]*Subject: .*/O=\([^/]*\).*#\1#p' | head -n1)
"$root/scripts/render-readme.sh" 0.0.0 "$("$root/scripts/certificate-signer.sh" signer.pem)" \
    <"$root/packaging/README.txt" >README.txt
if [[ -z "$signature_signer" ]] || ! grep -q "is signed by $signature_signer:" README.txt ||
    grep -q 'The release is not$' README.txt || grep -q '@' README.txt; then
    echo "FAILED: the signed release's read-me names the signer \"$signature_signer\" the signature carries"
    exit 1
fi
echo "ok: the signed release's read-me names $signature_signer, whom the signature names"
