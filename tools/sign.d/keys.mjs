// Key files of tools/sign. An ECDSA key is a secp256k1 private key in the
// standard forms OpenSSL and others write: SEC 1 (RFC 5915, "EC PRIVATE
// KEY") or PKCS#8 (RFC 5208, "PRIVATE KEY", unencrypted), each as PEM or
// DER. An ML-DSA-65 key is the 32-byte seed of FIPS 204 key generation, as
// 64 hex digits or as the 32 bytes themselves. Both also take the JSON form
// earlier versions wrote, and 64 hex digits given in place of a file name.

import fs from 'node:fs';

import { secp256k1 } from '@noble/curves/secp256k1';

export class KeyError extends Error {}

const kOidEcPublicKey = '1.2.840.10045.2.1';
const kOidSecp256k1 = '1.3.132.0.10';
const kCurveNames = {
  '1.2.840.10045.3.1.7': 'prime256v1 (P-256)',
  '1.3.132.0.34': 'secp384r1 (P-384)',
  '1.3.132.0.35': 'secp521r1 (P-521)',
};

// readDER reads one TLV at `at` of `b`: {tag, value, end}. Only the
// definite lengths of DER.
function readDER(b, at = 0) {
  if (at + 2 > b.length) {
    throw new KeyError('not a private key: the DER data ends early');
  }
  const tag = b[at];
  let len = b[at + 1];
  let start = at + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4 || start + n > b.length) {
      throw new KeyError('not a private key: a DER length is not valid');
    }
    len = 0;
    for (let i = 0; i < n; i++) {
      len = len * 256 + b[start + i];
    }
    start += n;
  }
  if (start + len > b.length) {
    throw new KeyError('not a private key: a DER value runs past the end of the data');
  }
  return { tag, value: b.subarray(start, start + len), end: start + len };
}

// children splits the contents of a constructed value into its TLVs.
function children(value) {
  const out = [];
  for (let at = 0; at < value.length;) {
    const tlv = readDER(value, at);
    out.push(tlv);
    at = tlv.end;
  }
  return out;
}

function oidText(value) {
  const parts = [Math.floor(value[0] / 40), value[0] % 40];
  let n = 0;
  for (const byte of value.subarray(1)) {
    n = n * 128 + (byte & 0x7f);
    if (!(byte & 0x80)) {
      parts.push(n);
      n = 0;
    }
  }
  return parts.join('.');
}

function expect(tlv, tag, what) {
  if (tlv === undefined || tlv.tag !== tag) {
    throw new KeyError(`not a private key: ${what} expected`);
  }
  return tlv;
}

function checkCurve(oidTlv) {
  if (oidTlv.tag !== 0x06) {
    throw new KeyError('explicit curve parameters are not read: write the ' +
                       'key with a named curve (openssl ec -param_enc named_curve)');
  }
  const oid = oidText(oidTlv.value);
  if (oid !== kOidSecp256k1) {
    throw new KeyError(`the key is on ${kCurveNames[oid] ?? `curve ${oid}`}, ` +
                       'not secp256k1');
  }
}

// ecPrivateKey reads the SEC 1 ECPrivateKey structure: version 1, the
// secret, [0] the curve and [1] the public key, both optional (`curveKnown`
// when a PKCS#8 wrapper named the curve).
function ecPrivateKey(der, curveKnown) {
  const outer = expect(readDER(der), 0x30, 'a SEQUENCE');
  const [version, secret, ...rest] = children(outer.value);
  expect(version, 0x02, 'the version');
  if (version.value.length !== 1 || version.value[0] !== 1) {
    throw new KeyError('not a SEC 1 EC private key (version is not 1)');
  }
  expect(secret, 0x04, 'the private key OCTET STRING');
  let curve = curveKnown;
  let publicKey;
  for (const field of rest) {
    if (field.tag === 0xa0) {
      checkCurve(readDER(field.value));
      curve = true;
    } else if (field.tag === 0xa1) {
      const bits = expect(readDER(field.value), 0x03, 'a BIT STRING');
      publicKey = bits.value.subarray(1);
    }
  }
  if (!curve) {
    throw new KeyError('the key names no curve');
  }
  if (secret.value.length > 32) {
    throw new KeyError('the private key is longer than 32 bytes');
  }
  const d = new Uint8Array(32);
  d.set(secret.value, 32 - secret.value.length);
  if (!secp256k1.utils.isValidPrivateKey(d)) {
    throw new KeyError('the private key is not a valid secp256k1 scalar');
  }
  if (publicKey !== undefined) {
    let point;
    try {
      point = secp256k1.ProjectivePoint.fromHex(publicKey);
    } catch {
      throw new KeyError('the public key in the file is not a secp256k1 point');
    }
    if (!point.equals(secp256k1.ProjectivePoint.fromPrivateKey(d))) {
      throw new KeyError('the public key in the file does not belong to its private key');
    }
  }
  return d;
}

// pkcs8 reads a PrivateKeyInfo (or OneAsymmetricKey) holding an EC key.
function pkcs8(der) {
  const outer = expect(readDER(der), 0x30, 'a SEQUENCE');
  const [version, algorithm, privateKey] = children(outer.value);
  expect(version, 0x02, 'the version');
  const [oid, params] = children(expect(algorithm, 0x30, 'the algorithm').value);
  expect(oid, 0x06, 'the algorithm OID');
  if (oidText(oid.value) !== kOidEcPublicKey) {
    throw new KeyError(`not an EC key (algorithm ${oidText(oid.value)})`);
  }
  if (params === undefined) {
    throw new KeyError('the key names no curve');
  }
  checkCurve(params);
  return ecPrivateKey(expect(privateKey, 0x04, 'the private key').value, true);
}

// secp256k1Secret reads a DER private key, SEC 1 or PKCS#8: the first
// INTEGER is 1 in SEC 1 and 0 (or 1, followed by an algorithm SEQUENCE)
// in PKCS#8.
function secp256k1Secret(der) {
  const outer = expect(readDER(der), 0x30, 'a SEQUENCE');
  const fields = children(outer.value);
  return fields[1] !== undefined && fields[1].tag === 0x30 ? pkcs8(der)
                                                           : ecPrivateKey(der, false);
}

// pemBlock returns the DER bytes of the private key block of a PEM text,
// or undefined when the text has none. OpenSSL's ecparam -genkey writes an
// EC PARAMETERS block before the key; it is passed over.
function pemBlock(text) {
  if (/-----BEGIN ENCRYPTED PRIVATE KEY-----/.test(text) ||
      /Proc-Type: *4, *ENCRYPTED/.test(text)) {
    throw new KeyError('the key is encrypted: write it without a pass phrase ' +
                       '(openssl pkey -in FILE -out PLAIN)');
  }
  const m = /-----BEGIN (EC PRIVATE KEY|PRIVATE KEY)-----([^-]*)-----END \1-----/
                .exec(text);
  if (!m) {
    return undefined;
  }
  const body = m[2].replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(body)) {
    throw new KeyError(`the ${m[1]} block is not base64`);
  }
  return Buffer.from(body, 'base64');
}

function fromJSON(text, type) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new KeyError(`not a key file: ${e.message}`);
  }
  const types = ['ecdsa', 'ml-dsa65'];
  if (doc === null || typeof doc !== 'object' || !types.includes(doc.type)) {
    throw new KeyError('names no signature type');
  }
  if (doc.type !== type) {
    throw new KeyError(`holds a ${doc.type} key, not ${type}`);
  }
  const field = type === 'ecdsa' ? 'secretKey' : 'seed';
  const value = doc[field];
  if (typeof value !== 'string' || !/^([0-9a-fA-F]{2}){32}$/.test(value)) {
    throw new KeyError(`"${field}" must be 64 hex digits`);
  }
  return Buffer.from(value, 'hex');
}

const kHexKey = /^\s*((?:[0-9a-fA-F]{2}){32})\s*$/;

// decodeKey returns the 32 secret bytes of `bytes`, the content of a key
// file for `type`.
export function decodeKey(bytes, type) {
  const text = bytes.toString('latin1');
  let secret;
  if (kHexKey.test(text)) {
    secret = Buffer.from(kHexKey.exec(text)[1], 'hex');
  } else if (type === 'ml-dsa65' && bytes.length === 32) {
    secret = Buffer.from(bytes);
  } else if (/^\s*\{/.test(text)) {
    secret = fromJSON(text, type);
  } else if (type === 'ml-dsa65') {
    throw new KeyError('an ML-DSA-65 key file holds the 32-byte seed, as 64 ' +
                       `hex digits or as 32 bytes (this one has ${bytes.length} bytes)`);
  } else {
    const der = pemBlock(text) ?? (bytes[0] === 0x30 ? bytes : undefined);
    if (der === undefined) {
      throw new KeyError('not a PEM or DER private key, 64 hex digits or JSON');
    }
    secret = secp256k1Secret(der);
  }
  if (type === 'ecdsa' && !secp256k1.utils.isValidPrivateKey(secret)) {
    throw new KeyError('not a valid secp256k1 secret key');
  }
  return secret;
}

// loadKey reads the key named by `arg`: a file, or 64 hex digits that name
// no file.
export function loadKey(arg, type) {
  let bytes;
  try {
    bytes = fs.readFileSync(arg);
  } catch (e) {
    if (e.code === 'ENOENT' && /^([0-9a-fA-F]{2}){32}$/.test(arg)) {
      return decodeKey(Buffer.from(arg), type);
    }
    throw new KeyError(`cannot read key file ${arg}: ${e.message}`);
  }
  try {
    return decodeKey(bytes, type);
  } catch (e) {
    if (e instanceof KeyError) {
      throw new KeyError(`key file ${arg}: ${e.message}`);
    }
    throw e;
  }
}

function tlv(tag, value) {
  const len = value.length;
  const head = len < 0x80 ? [tag, len] : len < 0x100 ? [tag, 0x81, len]
                                                    : [tag, 0x82, len >> 8, len & 0xff];
  return Buffer.concat([Buffer.from(head), Buffer.from(value)]);
}

// encodeKey returns the text --save-key writes: SEC 1 PEM for ECDSA, with
// the curve and the public key, as `openssl ec` writes it; the seed as 64
// hex digits for ML-DSA-65.
export function encodeKey(secret, type) {
  if (type === 'ml-dsa65') {
    return Buffer.from(secret).toString('hex') + '\n';
  }
  const curve = Buffer.from([0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a]);
  const point = secp256k1.getPublicKey(secret, false);
  const der = tlv(0x30, Buffer.concat([
    Buffer.from([0x02, 0x01, 0x01]),
    tlv(0x04, secret),
    tlv(0xa0, curve),
    tlv(0xa1, tlv(0x03, Buffer.concat([Buffer.from([0]), point]))),
  ]));
  const lines = der.toString('base64').match(/.{1,64}/g).join('\n');
  return `-----BEGIN EC PRIVATE KEY-----\n${lines}\n-----END EC PRIVATE KEY-----\n`;
}
