#!/usr/bin/env python3
"""examples/verify.py BASE_URL: an ECDSA round trip in Python 3 with the
cryptography package (Debian: python3-cryptography).

Makes a fresh secp256k1 key, signs a fresh payload, asks BASE_URL/api/verify
and expects "valid": true; then sends the same signature over a tampered
payload and expects "valid": false. Exit status 0 when both hold.

The one rule to keep: the service verifies the payload's text exactly as it
stands in the body. So the payload is made into bytes once, those bytes are
signed, and the body is built around those same bytes. Signing
json.dumps(payload) and then sending the body through another serialiser
(requests' json=, say) signs one text and sends another.
"""

import base64
import json
import secrets
import sys
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def verify(base_url, payload, signature, public_key):
    """POSTs one request whose payload is the bytes `payload` and returns the
    answer's status and JSON document."""
    body = (b'{"signedMessage":{"payload":' + payload +
            b',"signature":' + json.dumps(signature).encode() +
            b',"signatureType":"ecdsa","publicKey":' +
            json.dumps(public_key).encode() + b'}}')
    request = urllib.request.Request(base_url.rstrip('/') + '/api/verify',
                                     data=body, method='POST',
                                     headers={'Content-Type': 'application/json'})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def main(argv):
    if len(argv) != 2:
        print('usage: examples/verify.py BASE_URL', file=sys.stderr)
        return 2
    base_url = argv[1]

    key = ec.generate_private_key(ec.SECP256K1())
    public_key = base64.b64encode(key.public_key().public_bytes(
        serialization.Encoding.X962,
        serialization.PublicFormat.CompressedPoint)).decode()

    payload = json.dumps({'order': secrets.token_hex(8),
                          'amount': secrets.randbelow(10000) + 1}).encode()
    # A DER signature over SHA-256 of the payload's bytes.
    signature = base64.b64encode(
        key.sign(payload, ec.ECDSA(hashes.SHA256()))).decode()

    status, answer = verify(base_url, payload, signature, public_key)
    if status != 200 or answer.get('valid') is not True:
        print(f'verify.py: the signed payload was not verified: {status} '
              f'{answer}', file=sys.stderr)
        return 1
    print(f'signed payload:   {payload.decode()} -> valid')

    tampered = payload.replace(b'"amount": ', b'"amount": 1')
    status, answer = verify(base_url, tampered, signature, public_key)
    if (status != 200 or answer.get('valid') is not False or
            answer.get('message') != 'Signature is invalid'):
        print(f'verify.py: the tampered payload was not refused: {status} '
              f'{answer}', file=sys.stderr)
        return 1
    print(f'tampered payload: {tampered.decode()} -> invalid')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
