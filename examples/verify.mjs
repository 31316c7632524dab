#!/usr/bin/env node
// examples/verify.mjs BASE_URL: a round trip of each algorithm in Node with
// the noble libraries (npm ci at the repository root installs them).
//
// For ECDSA (secp256k1, SHA-256 of the payload) and ML-DSA-65 (FIPS 204,
// pure mode, empty context): a fresh key, a fresh payload, "valid": true
// from BASE_URL/api/verify; then the same signature over a tampered payload,
// "valid": false. Exit status 0 when all four hold.
//
// The service verifies the payload's text exactly as it stands in the body,
// so the payload is made into text once, its UTF-8 bytes are signed, and
// the body is built around that same text.

import { randomBytes } from 'node:crypto';

import { secp256k1 } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const base = process.argv[2];
if (!base) {
  console.error('usage: examples/verify.mjs BASE_URL');
  process.exit(2);
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

const signers = {
  // A compact 64-byte signature (r then s) and the 33-byte compressed key,
  // both in hex.
  ecdsa() {
    const secret = secp256k1.utils.randomPrivateKey();
    return {
      publicKey: hex(secp256k1.getPublicKey(secret, true)),
      sign: (message) => hex(secp256k1.sign(sha256(message), secret,
                                            { prehash: false }).toCompactRawBytes()),
    };
  },
  // The 1952-byte key in base64: its 3904 hex digits would be read as
  // base64 first and refused. The 3309-byte signature goes in base64 too.
  'ml-dsa65'() {
    const { secretKey, publicKey } = ml_dsa65.keygen(randomBytes(32));
    return {
      publicKey: b64(publicKey),
      sign: (message) => b64(ml_dsa65.sign(message, secretKey)),
    };
  },
};

async function verify(type, payload, signature, publicKey) {
  const body = `{"signedMessage":{"payload":${payload},` +
               `"signature":${JSON.stringify(signature)},` +
               `"signatureType":${JSON.stringify(type)},` +
               `"publicKey":${JSON.stringify(publicKey)}}}`;
  const res = await fetch(new URL('/api/verify', base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  });
  return { status: res.status, answer: await res.json() };
}

let failed = false;
for (const [type, make] of Object.entries(signers)) {
  const signer = make();
  const payload = JSON.stringify({ order: hex(randomBytes(8)),
                                   amount: 1 + (randomBytes(2).readUInt16BE() % 10000) });
  const signature = signer.sign(new TextEncoder().encode(payload));

  let { status, answer } = await verify(type, payload, signature, signer.publicKey);
  if (status !== 200 || answer.valid !== true) {
    console.error(`verify.mjs: ${type}: the signed payload was not verified:`,
                  status, answer);
    failed = true;
    continue;
  }
  console.log(`${type}: signed payload   ${payload} -> valid`);

  const tampered = payload.replace('"amount":', '"amount":1');
  ({ status, answer } = await verify(type, tampered, signature, signer.publicKey));
  if (status !== 200 || answer.valid !== false ||
      answer.message !== 'Signature is invalid') {
    console.error(`verify.mjs: ${type}: the tampered payload was not refused:`,
                  status, answer);
    failed = true;
    continue;
  }
  console.log(`${type}: tampered payload ${tampered} -> invalid`);
}
process.exit(failed ? 1 : 0);
