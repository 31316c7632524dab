// Tests of tools/sign against a running service:
//   ORVANTA_URL=http://127.0.0.1:PORT node --test tools/sign.d/sign_test.mjs

import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const sign = path.join(path.dirname(fileURLToPath(import.meta.url)), '..',
                       'sign');
const base = process.env.ORVANTA_URL;
if (!base) {
  throw new Error('ORVANTA_URL must name a running service');
}
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-sign-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

function run(args, input) {
  return spawnSync(sign, args, { input, encoding: 'utf8' });
}

function signOK(args, input) {
  const r = run(args, input);
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// runAsync is run without blocking, so table rows can overlap.
function runAsync(args, input) {
  return new Promise((resolve) => {
    const child = execFile(sign, args, { encoding: 'utf8' },
                           (error, stdout, stderr) => {
      resolve({ status: child.exitCode, stdout, stderr });
    });
    child.stdin.end(input);
  });
}

function signAsync(args, input) {
  return runAsync(args, input).then((r) => {
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  });
}

async function post(body) {
  const res = await fetch(`${base}/api/verify`, { method: 'POST', body });
  return { status: res.status, text: await res.text() };
}

function verdict(valid, type) {
  return `{\n  "valid": ${valid},\n  "message": "Signature ${
      valid ? 'is valid' : 'is invalid'}",\n  "signatureType": "${type}"\n}\n`;
}

const kPayloads = [
  '{"amount": 100, "to":"acct-1"}',
  '"\\u0041 and \\"quotes\\" and é"',
  '[1, 2.50, 1e2, null, {"nested": {"k": [true, false]}}]',
  '0',
  '""',
];

// Subtests of a table run a few at a time: each starts tools/sign anew.
const kTable = { concurrency: 4 };

test('bodies verify for both types, both encodings, as given', kTable, async (t) => {
  const runs = [];
  for (const type of ['ecdsa', 'ml-dsa65']) {
    // Each type meets both encodings, on different payloads.
    for (const [i, payload] of kPayloads.entries()) {
      const encoding = i % 2 === 0 ? 'hex' : 'base64';
      runs.push(t.test(`${type} ${encoding} ${payload}`, async () => {
        const body = await signAsync(['--type', type, '--encoding', encoding,
                                      payload]);
        const doc = JSON.parse(body).signedMessage;
        assert.equal(doc.signatureType, type);
        // The payload goes into the body verbatim.
        assert.ok(body.includes(`"payload":${payload},`), body);
        if (encoding === 'hex') {
          assert.match(doc.signature, /^[0-9a-f]+$/);
        }
        assert.deepEqual(await post(body),
                         { status: 200, text: verdict(true, type) });
        // White space around the value is not part of it.
        const padded = body.replace(`"payload":${payload}`,
                                    `"payload": ${payload} `);
        assert.deepEqual(await post(padded),
                         { status: 200, text: verdict(true, type) });
        // The same value written with other blanks is another message.
        const respaced = payload.replace(/:/g, ' :');
        if (respaced !== payload) {
          const altered = body.replace(`"payload":${payload}`,
                                       `"payload":${respaced}`);
          assert.deepEqual(await post(altered),
                           { status: 200, text: verdict(false, type) });
        }
      }));
    }
  }
  await Promise.all(runs);
});

test('white space around the payload is left out', async () => {
  const body = signOK(['--type', 'ecdsa', ' \n{"a":1}\t ']);
  assert.ok(body.startsWith('{"signedMessage":{"payload":{"a":1},'), body);
  assert.deepEqual(await post(body), { status: 200, text: verdict(true, 'ecdsa') });
});

test('payload "-" is read from standard input', async () => {
  const body = signOK(['--type', 'ml-dsa65', '-'], '{"from": "stdin"}\n');
  assert.ok(body.includes('"payload":{"from": "stdin"},'), body);
  assert.deepEqual(await post(body),
                   { status: 200, text: verdict(true, 'ml-dsa65') });
});

test('a saved key signs again with the same public key', async (t) => {
  for (const type of ['ecdsa', 'ml-dsa65']) {
    await t.test(type, async () => {
      const file = path.join(tmp, `${type}.key`);
      const first = JSON.parse(signOK(['--type', type, '--save-key', file,
                                       '1']));
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      const again = signOK(['--type', type, '--key', file, '{"n":2}']);
      assert.equal(JSON.parse(again).signedMessage.publicKey,
                   first.signedMessage.publicKey);
      assert.deepEqual(await post(again), { status: 200, text: verdict(true, type) });
      const fresh = JSON.parse(signOK(['--type', type, '1']));
      assert.notEqual(fresh.signedMessage.publicKey,
                      first.signedMessage.publicKey);
    });
  }
});

test('--curl prints a command that gets "Signature is valid"', async (t) => {
  for (const [type, url] of [['ecdsa', base], ['ml-dsa65', `${base}/api/verify`]]) {
    await t.test(type, () => {
      const command = signOK(['--type', type, '--curl', url,
                              `{"note": "it's \\"quoted\\""}`]);
      assert.ok(command.startsWith('curl '), command);
      assert.ok(command.trimEnd().endsWith(`'${base}/api/verify'`), command);
      const r = spawnSync('bash', ['-c', command], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, verdict(true, type));
    });
  }
});

// openssl runs the OpenSSL command line and returns its standard output.
function openssl(...args) {
  const r = spawnSync('openssl', args, { cwd: tmp });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// opensslPublicKey is the compressed public key of an EC key file, in
// base64, as OpenSSL derives it: the last 33 bytes of its DER public key.
function opensslPublicKey(file) {
  const der = openssl('ec', '-in', file, '-pubout', '-outform', 'DER',
                      '-conv_form', 'compressed');
  return der.subarray(der.length - 33).toString('base64');
}

test('secp256k1 keys made by OpenSSL sign requests the service verifies',
     async (t) => {
  openssl('ecparam', '-name', 'secp256k1', '-genkey', '-out', 'ossl.pem');
  openssl('ecparam', '-name', 'secp256k1', '-genkey', '-noout', '-out',
          'ossl-noout.pem');
  openssl('pkcs8', '-topk8', '-nocrypt', '-in', 'ossl.pem', '-out', 'ossl.p8');
  openssl('ec', '-in', 'ossl.pem', '-outform', 'DER', '-out', 'ossl.der');
  openssl('pkcs8', '-topk8', '-nocrypt', '-in', 'ossl.pem', '-outform', 'DER',
          '-out', 'ossl.p8.der');
  const forms = [
    ['SEC 1 PEM after an EC PARAMETERS block', 'ossl.pem', 'ossl.pem'],
    ['SEC 1 PEM alone', 'ossl-noout.pem', 'ossl-noout.pem'],
    ['PKCS#8 PEM', 'ossl.p8', 'ossl.pem'],
    ['SEC 1 DER', 'ossl.der', 'ossl.pem'],
    ['PKCS#8 DER', 'ossl.p8.der', 'ossl.pem'],
  ];
  for (const [name, file, pem] of forms) {
    await t.test(name, async () => {
      const body = signOK(['--type', 'ecdsa', '--key', path.join(tmp, file),
                           '{"signed": "with openssl\'s key"}']);
      assert.equal(JSON.parse(body).signedMessage.publicKey,
                   opensslPublicKey(pem));
      assert.deepEqual(await post(body), { status: 200, text: verdict(true, 'ecdsa') });
    });
  }
  await t.test('--save-key writes a SEC 1 PEM that OpenSSL reads', () => {
    const saved = path.join(tmp, 'saved.pem');
    const body = signOK(['--type', 'ecdsa', '--save-key', saved, '1']);
    assert.match(fs.readFileSync(saved, 'utf8'), /^-----BEGIN EC PRIVATE KEY-----\n/);
    assert.equal(JSON.parse(body).signedMessage.publicKey, opensslPublicKey(saved));
    const text = openssl('ec', '-in', saved, '-text', '-noout').toString();
    assert.match(text, /ASN1 OID: secp256k1/);
  });
});

test('an ML-DSA-65 seed signs alike from hex, raw bytes and the command line',
     async () => {
  const seed = openssl('rand', '-hex', '32').toString().trim();
  const hexFile = path.join(tmp, 'seed.hex');
  const rawFile = path.join(tmp, 'seed.bin');
  fs.writeFileSync(hexFile, `${seed}\n`);
  fs.writeFileSync(rawFile, Buffer.from(seed, 'hex'));
  const publicKeys = new Set();
  for (const key of [hexFile, rawFile, seed]) {
    const body = signOK(['--type', 'ml-dsa65', '--key', key, '[1]']);
    publicKeys.add(JSON.parse(body).signedMessage.publicKey);
    assert.deepEqual(await post(body), { status: 200, text: verdict(true, 'ml-dsa65') });
  }
  assert.equal(publicKeys.size, 1);
  const saved = path.join(tmp, 'saved.seed');
  signOK(['--type', 'ml-dsa65', '--key', rawFile, '--save-key', saved, '1']);
  assert.equal(fs.readFileSync(saved, 'utf8'), `${seed}\n`);
});

test('usage errors exit 2 with a clear message', kTable, async (t) => {
  const otherKey = path.join(tmp, 'other.key');
  fs.writeFileSync(otherKey, `{"type":"ml-dsa65","seed":"${'ab'.repeat(32)}"}`);
  openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'p256.pem');
  openssl('ecparam', '-name', 'secp256k1', '-genkey', '-noout', '-out', 'plain.pem');
  openssl('pkcs8', '-topk8', '-in', 'plain.pem', '-passout', 'pass:secret',
          '-out', 'encrypted.p8');
  openssl('ec', '-in', 'plain.pem', '-param_enc', 'explicit', '-out', 'explicit.pem');
  const garbled = path.join(tmp, 'garbled.pem');
  fs.writeFileSync(garbled, '-----BEGIN EC PRIVATE KEY-----\nMA==\n-----END EC PRIVATE KEY-----\n');
  // A SEC 1 key whose public key is another key's: the point is the last
  // 65 bytes of the DER OpenSSL writes.
  const own = openssl('ec', '-in', 'plain.pem', '-outform', 'DER');
  openssl('ecparam', '-name', 'secp256k1', '-genkey', '-noout', '-out', 'other.pem');
  const other = openssl('ec', '-in', 'other.pem', '-outform', 'DER');
  const mismatched = path.join(tmp, 'mismatched.der');
  fs.writeFileSync(mismatched, Buffer.concat([own.subarray(0, own.length - 65),
                                              other.subarray(other.length - 65)]));
  const shortSeed = path.join(tmp, 'short.seed');
  fs.writeFileSync(shortSeed, 'ab'.repeat(31));
  const badKey = path.join(tmp, 'bad.key');
  fs.writeFileSync(badKey, '{"type":"ecdsa","secretKey":"00"}');
  const cases = [
    [['--type', 'rsa', '1'], "unknown signature type 'rsa': use ecdsa or ml-dsa65"],
    [['--type', 'ECDSA', '1'], "unknown signature type 'ECDSA'"],
    [['1'], '--type is required'],
    [['--type', 'ecdsa', '--key', path.join(tmp, 'missing'), '1'],
     'cannot read key file'],
    [['--type', 'ecdsa', '--key', tmp, '1'], 'cannot read key file'],
    [['--type', 'ecdsa', '--key', otherKey, '1'],
     'holds a ml-dsa65 key, not ecdsa'],
    [['--type', 'ecdsa', '--key', badKey, '1'], '"secretKey" must be 64 hex digits'],
    [['--type', 'ecdsa', '--key', path.join(tmp, 'p256.pem'), '1'],
     'the key is on prime256v1 (P-256), not secp256k1'],
    [['--type', 'ecdsa', '--key', path.join(tmp, 'encrypted.p8'), '1'],
     'the key is encrypted'],
    [['--type', 'ecdsa', '--key', path.join(tmp, 'explicit.pem'), '1'],
     'explicit curve parameters are not read'],
    [['--type', 'ecdsa', '--key', garbled, '1'], 'not a private key'],
    [['--type', 'ecdsa', '--key', mismatched, '1'],
     'the public key in the file does not belong to its private key'],
    [['--type', 'ecdsa', '--key', shortSeed, '1'], 'not a PEM or DER private key'],
    [['--type', 'ml-dsa65', '--key', shortSeed, '1'], 'holds the 32-byte seed'],
    [['--type', 'ml-dsa65', '--key', path.join(tmp, 'plain.pem'), '1'],
     'holds the 32-byte seed'],
    [['--type', 'ecdsa', '{a:1}'], 'payload is not JSON'],
    [['--type', 'ecdsa', '1 2'], 'payload is not JSON'],
    [['--type', 'ecdsa', ''], 'payload is not JSON'],
    [['--type', 'ecdsa'], 'PAYLOAD is missing'],
    [['--type', 'ecdsa', '--encoding', 'base32', '1'], "unknown encoding 'base32'"],
    [['--type', 'ecdsa', '--curl', 'not a url', '1'], '--curl: not a URL'],
    [['--type', 'ecdsa', '--frobnicate', '1'], 'unknown option --frobnicate'],
  ];
  await Promise.all(cases.map(([args, message]) =>
    t.test(args.join(' '), async () => {
      const r = await runAsync(args);
      assert.equal(r.status, 2, r.stderr);
      assert.equal(r.stdout, '');
      assert.ok(r.stderr.startsWith('sign: '), r.stderr);
      assert.ok(r.stderr.includes(message), r.stderr);
    })));
});
