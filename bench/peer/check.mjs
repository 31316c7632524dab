// The peer's verdicts checked: the Wycheproof vectors of tests/data through
// its verifiers, then the request fixtures (valid, with a changed signature,
// with a changed payload) over HTTP against a running peer. Exit status 0
// when every verdict is right, 1 otherwise.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { VerifySignedMessage } from './verify.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const data = path.join(here, '..', '..', 'tests', 'data');
let failures = 0;

function expect(ok, what) {
  if (!ok) {
    failures++;
    console.error(`FAIL ${what}`);
  }
}

function vectors(name) {
  return JSON.parse(fs.readFileSync(path.join(data, name), 'utf8'));
}

function b64(hex) {
  return Buffer.from(hex, 'hex').toString('base64');
}

// Wycheproof: ECDSA secp256k1 SHA-256 with r || s signatures; every group's
// key as uncompressed hex, signatures as hex.
function checkECDSAVectors() {
  let n = 0;
  for (const g of vectors('ecdsa_secp256k1_sha256_p1363_test.json').testGroups) {
    for (const t of g.tests) {
      const got = VerifySignedMessage({
        payload: Buffer.from(t.msg, 'hex'), signature: t.sig,
        signatureType: 'ecdsa', publicKey: g.publicKey.uncompressed });
      expect(got.valid === (t.result === 'valid'),
             `ecdsa tcId ${t.tcId} (${t.comment}): ${JSON.stringify(got)}`);
      n++;
    }
  }
  return n;
}

// Wycheproof: ML-DSA-65 verification, the cases with an empty context; key
// and signature as base64 (hex of a 1952-byte key would read as base64).
function checkMLDSAVectors() {
  let n = 0;
  for (const g of vectors('mldsa_65_verify_test.json').testGroups) {
    for (const t of g.tests) {
      if (t.ctx) {
        continue;
      }
      const got = VerifySignedMessage({
        payload: Buffer.from(t.msg, 'hex'), signature: b64(t.sig),
        signatureType: 'ml-dsa65', publicKey: b64(g.publicKey) });
      expect(got.valid === (t.result === 'valid'),
             `ml-dsa65 tcId ${t.tcId} (${t.comment}): ${JSON.stringify(got)}`);
      n++;
    }
  }
  return n;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startPeer() {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'peer-check-'));
  const ready = path.join(dir, 'ready');
  const child = spawn(process.execPath, [path.join(here, 'server.mjs')], {
    env: { ...process.env, PORT: String(port), WORKERS: '1',
           READY_FILE: ready },
    stdio: ['ignore', 'inherit', 'inherit'] });
  for (let i = 0; i < 200 && !fs.existsSync(ready); i++) {
    if (child.exitCode !== null) {
      break;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return { port, child };
}

async function post(port, body) {
  const res = await fetch(`http://127.0.0.1:${port}/api/verify`, {
    method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
  return { status: res.status, text: await res.text() };
}

function answer(valid, signatureType) {
  return `{\n  "valid": ${valid},\n  "message": "Signature is ` +
         `${valid ? 'valid' : 'invalid'}",\n  "signatureType": ` +
         `"${signatureType}"\n}\n`;
}

// changeSignature changes the signature's middle character, as bench/run's
// invalid requests do.
function changeSignature(raw) {
  const sig = JSON.parse(raw).signedMessage.signature;
  const i = sig.length >> 1;
  const bad = sig.slice(0, i) + (sig[i] !== 'A' ? 'A' : 'B') + sig.slice(i + 1);
  return raw.replace(JSON.stringify(sig), JSON.stringify(bad));
}

async function checkHTTP() {
  const { port, child } = await startPeer();
  try {
    for (const [file, type] of [['ecdsa_request.json', 'ecdsa'],
                                ['mldsa65_request.json', 'ml-dsa65']]) {
      const raw = fs.readFileSync(path.join(data, file), 'utf8');
      const cases = [
        ['valid', raw, true],
        ['changed signature', changeSignature(raw), false],
        // One blank after the payload's first colon: other bytes, the same
        // JSON value.
        ['changed payload', raw.replace('"payload":{"', '"payload":{ "')
                               .replace(/("payload":\{ "[^"]*":)/, '$1 '),
         false],
      ];
      expect(cases[2][1] !== raw, `${file}: the payload was not changed`);
      for (const [name, body, valid] of cases) {
        const got = await post(port, body);
        expect(got.status === 200 && got.text === answer(valid, type),
               `${file} ${name}: ${got.status} ${got.text}`);
      }
    }
    const bad = await post(port, '{"signedMessage": {"payload": tru');
    expect(bad.status === 400 && JSON.parse(bad.text).error === 'invalid request',
           `malformed body: ${bad.status} ${bad.text}`);
  } finally {
    child.kill('SIGTERM');
  }
}

const ec = checkECDSAVectors();
const ml = checkMLDSAVectors();
await checkHTTP();
console.log(`peer check: ${ec} ECDSA and ${ml} ML-DSA-65 vectors, the request ` +
            `fixtures over HTTP; ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
