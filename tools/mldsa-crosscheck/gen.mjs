// Makes ML-DSA-65 cases with an independent signer, for Orvanta's
// cross-check test and fixtures. Deterministic: keys come from fixed seeds,
// signing uses no extra entropy, tampering from a fixed pseudo-random walk.
//
//   node gen.mjs cases N   JSON array of N valid and N tampered cases:
//                          {name, pk, msg, ctx, sig (hex), expected}
//   node gen.mjs request   a complete POST /api/verify body (empty context)

import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const b64 = (b) => Buffer.from(b).toString('base64');
const text = (s) => new TextEncoder().encode(s);

// xorshift32: a fixed stream of positions and bits.
let rngState = 0x9e3779b9;
function rand(n) {
  rngState ^= rngState << 13;
  rngState >>>= 0;
  rngState ^= rngState >>> 17;
  rngState ^= rngState << 5;
  rngState >>>= 0;
  return rngState % n;
}

function seed(i) {
  const s = new Uint8Array(32);
  for (let j = 0; j < 32; j++) {
    s[j] = (i * 37 + j * 11 + 1) & 0xff;
  }
  return s;
}

// JSON payload texts as a client would send them, byte for byte.
function payload(i) {
  const forms = [
    `{"amount":${i},"to":"acct-${i}"}`,
    `{ "amount" : ${i * 3},\n  "note": "spaced  out" }`,
    `"plain string ${i} with \\"escapes\\" and \\u00e9"`,
    `[${i},${i + 1},{"nested":[true,false,null]}]`,
    `{"unicode":"grüße ${i} ✓","emoji":"🙂"}`,
    `${i}`,
    `""`,
    `{"big":"${'x'.repeat(300 + i)}"}`,
  ];
  return forms[i % forms.length];
}

function context(i) {
  // Every third case signs with a context; lengths up to the maximum 255.
  if (i % 3 !== 1) {
    return new Uint8Array(0);
  }
  const lengths = [1, 7, 32, 255];
  const c = new Uint8Array(lengths[i % lengths.length]);
  for (let j = 0; j < c.length; j++) {
    c[j] = (i + j * 3) & 0xff;
  }
  return c;
}

function flipBit(bytes) {
  const out = Uint8Array.from(bytes);
  if (out.length === 0) {
    return Uint8Array.of(0x20);
  }
  out[rand(out.length)] ^= 1 << rand(8);
  return out;
}

function cases(n) {
  const keys = [];
  for (let k = 0; k < 8; k++) {
    keys.push(ml_dsa65.keygen(seed(k)));
  }
  const out = [];
  for (let i = 0; i < n; i++) {
    const { publicKey, secretKey } = keys[i % keys.length];
    const msg = text(payload(i));
    const ctx = context(i);
    const sig = ml_dsa65.sign(msg, secretKey, { context: ctx, extraEntropy: false });
    const valid = ml_dsa65.verify(sig, msg, publicKey, { context: ctx });
    out.push({ name: `valid ${i}`, pk: hex(publicKey), msg: hex(msg), ctx: hex(ctx),
               sig: hex(sig), expected: valid });

    // One tampered variant per valid case, in turn: signature, key, message,
    // context. The expected verdict is the independent signer's.
    let [tpk, tmsg, tctx, tsig] = [publicKey, msg, ctx, sig];
    const what = ['signature', 'key', 'message', 'context'][i % 4];
    if (what === 'signature') {
      tsig = flipBit(sig);
    } else if (what === 'key') {
      tpk = flipBit(publicKey);
    } else if (what === 'message') {
      tmsg = flipBit(msg);
    } else {
      tctx = ctx.length > 0 ? new Uint8Array(0) : Uint8Array.of(0);
    }
    out.push({ name: `tampered ${what} ${i}`, pk: hex(tpk), msg: hex(tmsg),
               ctx: hex(tctx), sig: hex(tsig),
               expected: ml_dsa65.verify(tsig, tmsg, tpk, { context: tctx }) });
  }
  return out;
}

function request() {
  const { publicKey, secretKey } = ml_dsa65.keygen(seed(1000));
  const p = '{"orderId":"A-1029","amount":125.5,"currency":"EUR","items":[{"sku":"X1","qty":2}]}';
  const sig = ml_dsa65.sign(text(p), secretKey, { extraEntropy: false });
  if (!ml_dsa65.verify(sig, text(p), publicKey)) {
    throw new Error('fixture does not verify');
  }
  return `{"signedMessage":{"payload":${p},"signature":"${b64(sig)}",` +
         `"signatureType":"ml-dsa65","publicKey":"${b64(publicKey)}"}}\n`;
}

const [mode, count] = process.argv.slice(2);
if (mode === 'cases') {
  process.stdout.write(JSON.stringify(cases(Number(count) || 200)) + '\n');
} else if (mode === 'request') {
  process.stdout.write(request());
} else {
  process.stderr.write('usage: node gen.mjs cases N | node gen.mjs request\n');
  process.exit(2);
}
