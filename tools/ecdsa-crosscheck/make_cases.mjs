// Prints a JSON array of secp256k1 ECDSA cases made with an independent
// implementation: {"publicKey", "signature", "payload", "valid"}. Keys and
// choices come from a fixed seed, so every run prints the same cases.
// Usage: node make_cases.mjs [count]
import { secp256k1 } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, concatBytes, utf8ToBytes } from '@noble/hashes/utils';

const count = Number(process.argv[2] ?? 240);
const n = secp256k1.CURVE.n;

// A stream of pseudo-random bytes: SHA-256 of the seed and a counter.
let counter = 0;
function randomBytes(len) {
  const out = new Uint8Array(len);
  for (let i = 0; i < len; i += 32) {
    const block = sha256(utf8ToBytes(`orvanta-ecdsa-crosscheck/${counter++}`));
    out.set(block.subarray(0, Math.min(32, len - i)), i);
  }
  return out;
}
const randomInt = (limit) => randomBytes(1)[0] % limit;

function base64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

function secretKey() {
  for (;;) {
    const k = randomBytes(32);
    if (secp256k1.utils.isValidPrivateKey(k)) {
      return k;
    }
  }
}

function payloadText(i) {
  const words = ['alpha', 'beta', 'gamma', 'delta', 'é', '\\"q\\"', '\\u00e9'];
  const word = words[randomInt(words.length)];
  const forms = [
    `{"id":${i},"note":"${word}"}`,
    `{ "id" : ${i}, "items" : [1, 2.5, true, null], "note" : "${word}" }`,
    `"${word} ${i}"`,
    `${i * 7919}`,
    `[${i},\n  {"nested":{"note":"${word}"}}\n]`,
  ];
  return forms[randomInt(forms.length)];
}

function flipBit(bytes) {
  const out = Uint8Array.from(bytes);
  out[randomInt(out.length)] ^= 1 << randomInt(8);
  return out;
}

const cases = [];
for (let i = 0; i < count; i++) {
  const secret = secretKey();
  const compressed = randomInt(2) === 0;
  let publicKey = secp256k1.getPublicKey(secret, compressed);
  let payload = payloadText(i);
  const digest = sha256(utf8ToBytes(payload));
  let sig = secp256k1.sign(digest, secret, { prehash: false, lowS: true });
  if (randomInt(2) === 0) {
    sig = new secp256k1.Signature(sig.r, n - sig.s);
  }
  const der = randomInt(4) === 0;
  let sigBytes = der ? sig.toDERRawBytes() : sig.toCompactRawBytes();

  // Half of the cases are tampered with: payload, signature or key.
  const tampered = i % 2 === 1;
  if (tampered) {
    switch (randomInt(3)) {
      case 0:
        payload = payload + ' ';
        break;
      case 1:
        if (der) {
          sigBytes = sig.toCompactRawBytes();
        }
        sigBytes = flipBit(sigBytes);
        break;
      default:
        publicKey = secp256k1.getPublicKey(secretKey(), compressed);
    }
  }

  // The independent verdict: no low-S rule, out-of-range values are false.
  let valid = false;
  try {
    valid = secp256k1.verify(
      sigBytes.length === 64 ? sigBytes : sig.toCompactRawBytes(),
      sha256(utf8ToBytes(payload)),
      publicKey,
      { prehash: false, lowS: false, format: 'compact' },
    );
  } catch {
    valid = false;
  }
  if (valid === tampered) {
    throw new Error(`case ${i}: verdict ${valid} but tampered ${tampered}`);
  }

  const hexText = randomInt(2) === 0;
  cases.push({
    publicKey: randomInt(2) === 0 ? bytesToHex(publicKey) : base64(publicKey),
    signature: hexText ? bytesToHex(sigBytes) : base64(sigBytes),
    payload,
    valid,
  });
}
process.stdout.write(JSON.stringify(cases, null, 1) + '\n');
