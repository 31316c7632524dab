#!/usr/bin/env bash
# examples/verify.sh BASE_URL: an ECDSA round trip with OpenSSL and curl
# alone. Makes a fresh secp256k1 key, signs a fresh payload (OpenSSL writes a
# DER signature over the payload's SHA-256), asks BASE_URL/api/verify, and
# expects "valid": true; then sends the same signature with one byte of the
# payload changed and expects "valid": false. Exit status 0 when both hold.
set -euo pipefail
base=${1:?usage: examples/verify.sh BASE_URL   (for instance http://localhost:3000)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fresh key, and its public half as the 33-byte compressed point: the
# last 33 bytes of the DER public key.
openssl ecparam -name secp256k1 -genkey -noout -out "$work/key.pem"
public_key=$(openssl ec -in "$work/key.pem" -pubout -outform DER \
  -conv_form compressed 2>/dev/null | tail -c 33 | openssl base64 -A)

# The payload is JSON text, and the service verifies exactly these bytes,
# so the body is built around them as text.
printf '{"order":"%s","amount":%d}' "$(openssl rand -hex 8)" $((RANDOM + 1)) \
  >"$work/payload.json"
signature=$(openssl dgst -sha256 -sign "$work/key.pem" "$work/payload.json" |
  openssl base64 -A)

verify() {  # verify PAYLOAD_TEXT: prints the answer's body
  printf '{"signedMessage":{"payload":%s,"signature":"%s","signatureType":"ecdsa","publicKey":"%s"}}' \
    "$1" "$signature" "$public_key" |
    curl -sS --fail-with-body --data-binary @- "${base%/}/api/verify"
}

payload=$(cat "$work/payload.json")
answer=$(verify "$payload")
if ! grep -qx '  "valid": true,' <<<"$answer"; then
  printf 'verify.sh: the signed payload was not verified:\n%s\n' "$answer" >&2
  exit 1
fi
echo "signed payload:   $payload -> valid"

tampered=${payload/\"amount\":/\"amount\":1}  # another number, same signature
answer=$(verify "$tampered")
if ! grep -qx '  "valid": false,' <<<"$answer" ||
   ! grep -qx '  "message": "Signature is invalid",' <<<"$answer"; then
  printf 'verify.sh: the tampered payload was not refused:\n%s\n' "$answer" >&2
  exit 1
fi
echo "tampered payload: $tampered -> invalid"
