// The request-making tool behind tools/sign. It signs the payload text the
// way the service verifies it: ECDSA over secp256k1 on one SHA-256 of the
// payload bytes, or ML-DSA-65 in pure mode with an empty context, both on
// the raw JSON text that goes into the body, byte for byte.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';

import { secp256k1 } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

import * as keys from './keys.mjs';

const kUsage = `usage: tools/sign --type ecdsa|ml-dsa65 [--key FILE] [--save-key FILE]
                  [--encoding hex|base64] [--curl URL] PAYLOAD

Prints a POST /api/verify request body whose payload is PAYLOAD, a JSON text
(or "-" to read it from standard input), signed exactly as given. White space
around it is left out, as the service reads the value without it.

  --type T          ecdsa (secp256k1, SHA-256) or ml-dsa65 (FIPS 204, pure)
  --key FILE        sign with the private key in FILE (see Key files); 64 hex
                    digits that name no file are the key itself. Without
                    --key a fresh key is made
  --save-key FILE   write the key used to FILE (mode 0600), in the first
                    form below for its type
  --encoding E      hex or base64 (default) for the signature and public key;
                    an ML-DSA-65 public key is always sent as base64
  --curl URL        print the curl command that posts the body to URL
                    (a URL with no path gets /api/verify)

Key files:
  ecdsa     a secp256k1 private key, PEM or DER, unencrypted:
              SEC 1 ("BEGIN EC PRIVATE KEY"), as written by
                openssl ecparam -name secp256k1 -genkey -out key.pem
              PKCS#8 ("BEGIN PRIVATE KEY"), as written by
                openssl pkcs8 -topk8 -nocrypt -in key.pem -out key.p8
            or the 32-byte secret as 64 hex digits
  ml-dsa65  the 32-byte seed of FIPS 204 key generation, as 64 hex digits
            (white space around them allowed) or as the 32 bytes themselves,
            for instance from: openssl rand -hex 32 > seed.hex
  Files written by earlier versions ({"type", "secretKey" or "seed"} in
  JSON) are read too.

Exit status: 0 done, 2 a usage error (wrong type or encoding, unreadable
or unsuitable key file, payload not JSON).`;

const kTypes = ['ecdsa', 'ml-dsa65'];
const kEncodings = ['hex', 'base64'];

// UsageError carries a message for the user and exit status 2.
class UsageError extends Error {}

function parseArgs(argv) {
  const opts = { encoding: 'base64' };
  const valued = {
    '--type': 'type',
    '--key': 'key',
    '--save-key': 'saveKey',
    '--encoding': 'encoding',
    '--curl': 'curl',
  };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') {
      opts.help = true;
      continue;
    }
    const eq = arg.indexOf('=');
    const name = arg.startsWith('--') && eq > 0 ? arg.slice(0, eq) : arg;
    if (name in valued) {
      let value;
      if (name !== arg) {
        value = arg.slice(eq + 1);
      } else {
        if (i + 1 >= argv.length) {
          throw new UsageError(`${arg} needs a value`);
        }
        value = argv[++i];
      }
      opts[valued[name]] = value;
      continue;
    }
    if (arg === '--') {
      rest.push(...argv.slice(i + 1));
      break;
    }
    if (arg.startsWith('--')) {
      throw new UsageError(`unknown option ${arg}`);
    }
    rest.push(arg);
  }
  if (opts.help) {
    return opts;
  }
  if (opts.type === undefined) {
    throw new UsageError('--type is required (ecdsa or ml-dsa65)');
  }
  if (!kTypes.includes(opts.type)) {
    throw new UsageError(
        `unknown signature type '${opts.type}': use ecdsa or ml-dsa65`);
  }
  if (!kEncodings.includes(opts.encoding)) {
    throw new UsageError(
        `unknown encoding '${opts.encoding}': use hex or base64`);
  }
  if (rest.length !== 1) {
    throw new UsageError(rest.length === 0 ? 'PAYLOAD is missing'
                                           : 'only one PAYLOAD may be given');
  }
  opts.payload = rest[0];
  return opts;
}

// readPayload returns the payload's bytes: the argument's UTF-8 text, or
// standard input for "-", without the JSON white space around it. A text
// that is not one JSON value is a usage error.
function readPayload(arg) {
  let bytes = arg === '-' ? fs.readFileSync(0) : Buffer.from(arg, 'utf8');
  let start = 0;
  let end = bytes.length;
  const isSpace = (b) => b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d;
  while (start < end && isSpace(bytes[start])) {
    start++;
  }
  while (end > start && isSpace(bytes[end - 1])) {
    end--;
  }
  bytes = bytes.subarray(start, end);
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new UsageError('payload is not valid UTF-8 text');
  }
  try {
    JSON.parse(text);
  } catch (e) {
    throw new UsageError(`payload is not JSON: ${e.message}`);
  }
  return bytes;
}

function loadKey(file, type) {
  try {
    return keys.loadKey(file, type);
  } catch (e) {
    throw e instanceof keys.KeyError ? new UsageError(e.message) : e;
  }
}

function saveKey(file, type, secret) {
  try {
    fs.writeFileSync(file, keys.encodeKey(secret, type), { mode: 0o600 });
  } catch (e) {
    throw new UsageError(`cannot write key file ${file}: ${e.message}`);
  }
}

function encode(bytes, encoding) {
  return Buffer.from(bytes).toString(encoding);
}

// sign returns the signature and public key texts for the payload bytes.
function sign(type, secret, payload, encoding) {
  if (type === 'ecdsa') {
    const digest = sha256(payload);
    const sig = secp256k1.sign(digest, secret, { prehash: false, lowS: true });
    return {
      signature: encode(sig.toCompactRawBytes(), encoding),
      publicKey: encode(secp256k1.getPublicKey(secret, true), encoding),
    };
  }
  const { secretKey, publicKey } = ml_dsa65.keygen(secret);
  if (encoding === 'hex') {
    // The service reads key text as base64 first, and the key's 3904 hex
    // digits are valid base64 too, so the key goes as base64 whatever
    // was asked.
    process.stderr.write('sign: the ML-DSA-65 public key is sent as base64\n');
  }
  return {
    signature: encode(ml_dsa65.sign(payload, secretKey), encoding),
    publicKey: encode(publicKey, 'base64'),
  };
}

// requestBody returns the body bytes with the payload inserted verbatim,
// so the service reads exactly the bytes that were signed.
function requestBody(type, payload, texts) {
  const head = '{"signedMessage":{"payload":';
  const tail = `,"signature":${JSON.stringify(texts.signature)},` +
               `"signatureType":${JSON.stringify(type)},` +
               `"publicKey":${JSON.stringify(texts.publicKey)}}}`;
  return Buffer.concat([Buffer.from(head), payload, Buffer.from(tail)]);
}

function shellQuote(text) {
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

function verifyURL(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new UsageError(`--curl: not a URL: ${text}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new UsageError(`--curl: not an http or https URL: ${text}`);
  }
  if (url.pathname === '/') {
    url.pathname = '/api/verify';
  }
  return url.href;
}

function run(argv) {
  const opts = parseArgs(argv);
  if (opts.help) {
    process.stdout.write(kUsage + '\n');
    return;
  }
  const url = opts.curl === undefined ? undefined : verifyURL(opts.curl);
  const payload = readPayload(opts.payload);
  let secret;
  if (opts.key !== undefined) {
    secret = loadKey(opts.key, opts.type);
  } else if (opts.type === 'ecdsa') {
    secret = secp256k1.utils.randomPrivateKey();
  } else {
    secret = randomBytes(32);
  }
  if (opts.saveKey !== undefined) {
    saveKey(opts.saveKey, opts.type, secret);
  }
  const body = requestBody(opts.type, payload,
                           sign(opts.type, secret, payload, opts.encoding));
  if (url === undefined) {
    process.stdout.write(Buffer.concat([body, Buffer.from('\n')]));
    return;
  }
  process.stdout.write(
      `curl -sS -X POST -H 'Content-Type: application/json' ` +
      `--data-binary ${shellQuote(body.toString('utf8'))} ` +
      `${shellQuote(url)}\n`);
}

export function main(argv) {
  try {
    run(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) {
      throw e;
    }
    process.stderr.write(`sign: ${e.message}\n${kUsage.split('\n')[0]}\n`);
    process.exit(2);
  }
}
