#!/usr/bin/env node
// Writes the seed corpora fuzz/corpus/<target>/ from the fixtures and
// vectors in tests/data/: `node fuzz/make_corpus.mjs`. Each target gets a
// handful of small inputs that reach its main paths at once; the corpora the
// fuzzers grow stay under build-fuzz/. Rerun after a fixture changes and
// commit the result.

import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const data = (name) => readFileSync(join(root, 'tests/data', name), 'utf8');
const fromHex = (h) => Buffer.from(h, 'hex');

function writeCorpus(target, files) {
  const dir = join(root, 'fuzz/corpus', target);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  for (const [name, bytes] of Object.entries(files)) {
    writeFileSync(join(dir, name), bytes);
  }
}

// The two valid requests, and the fields of each.
const ecdsaRequest = data('ecdsa_request.json');
const mldsaRequest = data('mldsa65_request.json');
const ecdsa = JSON.parse(ecdsaRequest).signedMessage;
const mldsa = JSON.parse(mldsaRequest).signedMessage;
// The payload as the client sent it, byte for byte: what ML-DSA-65 signed.
const mldsaPayload = mldsaRequest.slice(
    mldsaRequest.indexOf('"payload":') + '"payload":'.length,
    mldsaRequest.indexOf(',"signature":'));

const wycheproofECDSA =
    JSON.parse(data('ecdsa_secp256k1_sha256_p1363_test.json')).testGroups[0];
const ecdsaVector = wycheproofECDSA.tests.find((t) => t.result === 'valid');
const ecdsaKeyHex = wycheproofECDSA.publicKey.uncompressed;

// DER encodes a 64-byte r || s as SEQUENCE { INTEGER r, INTEGER s }.
function der(p1363) {
  const integer = (b) => {
    let i = 0;
    while (i < b.length - 1 && b[i] === 0) {
      ++i;
    }
    let v = b.subarray(i);
    if (v[0] & 0x80) {
      v = Buffer.concat([Buffer.from([0]), v]);
    }
    return Buffer.concat([Buffer.from([0x02, v.length]), v]);
  };
  const body = Buffer.concat([integer(p1363.subarray(0, 32)),
                              integer(p1363.subarray(32))]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]);
}
const derSig = der(fromHex(ecdsaVector.sig));

writeCorpus('json', {
  'ecdsa_request.json': ecdsaRequest,
  'mldsa65_request.json': mldsaRequest,
  // Every kind of value in the payload, escapes in the text fields, keys in
  // another order and case.
  'values.json': '{"SignedMessage":{"publicKey":"\\u0030\\u0032ab","payload":' +
      '[null,true,false,-0.5e+7,1E-2,"\\ud83d\\ude00\\n\\"",{"a":[[]],"b":{}}],' +
      '"signatureType":"ecdsa","signature":"\\/+A="},"extra":[1,2]}\n',
  'empty_payload.json': '{"signedMessage":{"payload":"","signature":"",' +
      '"signatureType":"","publicKey":""}}',
  'wrong_type.json': '{"signedMessage":{"payload":{},"signature":5}}',
  'truncated.json': ecdsaRequest.slice(0, 120),
  // The ML-DSA-65 request with every "/" of its two texts escaped, as some
  // encoders write them: long texts that need decoding.
  'escaped_texts.json': mldsaRequest.replace(
      /("(?:signature|publicKey)": *")([^"]*)"/g,
      (_, key, text) => key + text.replaceAll('/', '\\/') + '"'),
});

// MIME-style base64 (76 symbols a line, CRLF) of the ML-DSA-65 key's start.
const mimeLines = Buffer.from(mldsa.publicKey, 'base64').subarray(0, 171)
    .toString('base64').match(/.{1,76}/g).join('\r\n');
writeCorpus('base64', {
  'ecdsa_signature.hex': ecdsa.signature,
  'ecdsa_key_upper.hex': ecdsa.publicKey.toUpperCase(),
  'ecdsa_signature.b64': fromHex(ecdsa.signature).toString('base64'),
  'mime_lines.b64': mimeLines,
  'pad_one.b64': 'QUI=',
  'pad_two.b64': 'QQ==',
  'odd_hex.txt': 'abc',
});

// The first byte is the length of the key text that follows, then the
// signature text (see der_fuzzer.cc).
const keyThenSig = (key, sig) =>
    Buffer.concat([Buffer.from([key.length]), Buffer.from(key), Buffer.from(sig)]);
writeCorpus('der', {
  'signature.der': derSig,
  'signature_der.hex': derSig.toString('hex'),
  'signature_der.b64': derSig.toString('base64'),
  'signature_p1363.hex': ecdsaVector.sig,
  'key_uncompressed.hex': ecdsaKeyHex,
  'key_compressed.b64': fromHex(ecdsa.publicKey).toString('base64'),
  'verify_request': keyThenSig(ecdsa.publicKey, ecdsa.signature),
  'verify_der': keyThenSig(ecdsaKeyHex, derSig.toString('hex')),
});

// Input: 3309 signature bytes, 1952 key bytes, the message.
const mldsaGroups = JSON.parse(data('mldsa_65_verify_test.json')).testGroups
    .filter((g) => g.publicKey.length === 2 * 1952);
const sigKeyMsg = (sig, pk, msg) => Buffer.concat([sig, pk, msg]);
// The first test with `flag`, an empty context and a full-size signature.
const mldsaVector = (flag) => {
  for (const g of mldsaGroups) {
    const t = g.tests.find(
        (t) => t.flags.includes(flag) && !t.ctx && t.sig.length === 2 * 3309);
    if (t) {
      return sigKeyMsg(fromHex(t.sig), fromHex(g.publicKey), fromHex(t.msg));
    }
  }
  throw new Error(`no ML-DSA-65 vector flagged ${flag}`);
};
writeCorpus('mldsa65_unpack', {
  'request': sigKeyMsg(Buffer.from(mldsa.signature, 'base64'),
                       Buffer.from(mldsa.publicKey, 'base64'),
                       Buffer.from(mldsaPayload)),
  'valid': mldsaVector('ValidSignature'),
  'invalid_hints': mldsaVector('InvalidHintsEncoding'),
  'infinity_norm': mldsaVector('InfinityNormViolation'),
});

// Input: a count byte, then 100 bytes a job: mode, key, nonce, bit, the
// digest, r and s (see fuzz/ecdsa_batch_fuzzer.cc).
const batchJob = (mode, key, nonce, bit, digest = Buffer.alloc(32, 0x5c),
                  rs = Buffer.alloc(64, 0x3a)) =>
    Buffer.concat([Buffer.from([mode, key, nonce, bit]), digest, rs]);
const order = fromHex(
    'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141');
writeCorpus('ecdsa_batch', {
  'one_valid': Buffer.concat([Buffer.from([0]), batchJob(0, 7, 9, 0)]),
  'eight_mixed': Buffer.concat([
    Buffer.from([7]), batchJob(0, 6, 8, 0), batchJob(1, 7, 9, 13),
    batchJob(0x11, 8, 10, 0), batchJob(0x05, 9, 11, 200),
    batchJob(0x09, 10, 12, 77), batchJob(0x0d, 11, 13, 255),
    batchJob(2, 12, 14, 0), batchJob(0x10, 13, 15, 0)]),
  'small_keys': Buffer.concat([
    Buffer.from([5]), batchJob(0, 0, 6, 0), batchJob(0, 1, 7, 0),
    batchJob(0, 2, 8, 0), batchJob(0x10, 3, 9, 0), batchJob(0, 4, 10, 0),
    batchJob(0, 5, 11, 0)]),
  'digests_0_and_n': Buffer.concat([
    Buffer.from([1]), batchJob(0, 7, 8, 0, Buffer.alloc(32, 0)),
    batchJob(0x10, 9, 10, 0, order)]),
  'infinity_and_equal': Buffer.concat([
    Buffer.from([2]), batchJob(0x07, 0, 0, 0), batchJob(0x03, 0, 0, 0),
    batchJob(0, 6, 7, 0)]),
});
