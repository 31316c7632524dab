// bench/keys.mjs TYPE COUNT OUT [WORKERS]: writes COUNT POST /api/verify
// bodies to OUT, one a line, each signed by a key of its own (TYPE ecdsa or
// ml-dsa65), for the keys phase of bench/run. The keys come from fixed
// seeds, so a run makes the same bodies every time; the payloads differ only
// in their number and all have the same length. ML-DSA-65 signing is shared
// among WORKERS threads (default 4).

import fs from 'node:fs';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { secp256k1 } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

// seed returns 32 bytes fixed by the type and the index.
function seed(type, i) {
  const out = new Uint8Array(32);
  out.fill(type === 'ecdsa' ? 0x3c : 0x5a);
  new DataView(out.buffer).setUint32(28, i + 1);
  return out;
}

function body(type, i) {
  const payload = `{"key":"${String(i).padStart(6, '0')}","note":"bench keys"}`;
  const bytes = new TextEncoder().encode(payload);
  let signature;
  let publicKey;
  if (type === 'ecdsa') {
    const secret = seed(type, i);
    const sig = secp256k1.sign(sha256(bytes), secret, { prehash: false });
    signature = Buffer.from(sig.toCompactRawBytes()).toString('base64');
    publicKey = Buffer.from(secp256k1.getPublicKey(secret, true)).toString('base64');
  } else {
    const { secretKey, publicKey: pk } = ml_dsa65.keygen(seed(type, i));
    signature = Buffer.from(ml_dsa65.sign(bytes, secretKey)).toString('base64');
    publicKey = Buffer.from(pk).toString('base64');
  }
  // The payload goes in as the very text that was signed.
  return `{"signedMessage":{"payload":${payload},` +
         `"signature":${JSON.stringify(signature)},` +
         `"signatureType":${JSON.stringify(type)},` +
         `"publicKey":${JSON.stringify(publicKey)}}}`;
}

if (!isMainThread) {
  const { type, from, to } = workerData;
  const lines = [];
  for (let i = from; i < to; i++) {
    lines.push(body(type, i));
  }
  parentPort.postMessage(lines);
} else {
  const [type, countText, out, workersText] = process.argv.slice(2);
  const count = Number(countText);
  if (!['ecdsa', 'ml-dsa65'].includes(type) || !(count > 0) || !out) {
    process.stderr.write('usage: bench/keys.mjs ecdsa|ml-dsa65 COUNT OUT [WORKERS]\n');
    process.exit(2);
  }
  const workers = type === 'ecdsa' ? 1 : Math.max(1, Number(workersText) || 4);
  const per = Math.ceil(count / workers);
  const parts = [];
  for (let w = 0; w < workers; w++) {
    const from = w * per;
    const to = Math.min(count, from + per);
    parts.push(new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { type, from, to } });
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
  }
  const lines = (await Promise.all(parts)).flat();
  // Written whole under a temporary name, so that an interrupted run leaves
  // no short file behind.
  fs.writeFileSync(out + '.tmp', lines.join('\n') + '\n');
  fs.renameSync(out + '.tmp', out);
}
