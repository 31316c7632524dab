// The peer's request reading and its two verifiers, on the noble libraries:
// ECDSA over secp256k1 on one SHA-256 of the payload bytes, and ML-DSA-65
// (FIPS 204, pure mode, empty context). The verdicts are real verifications;
// the texts of the answers follow the server's on the paths bench/run
// measures, and may word rarer failures differently.

import { secp256k1 } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const kPublicKeyBytes = 1952;
const kSignatureBytes = 3309;
const kN = secp256k1.Point.Fn.ORDER;

// RFC 4648 section 4 with "=" padding mandatory; CR and LF are removed first.
const kBase64 =
    /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const kHexPairs = /^(?:[0-9a-fA-F]{2})*$/;
const kAllHex = /^[0-9a-fA-F]*$/;

// decodeBase64 returns the bytes of standard base64 text, or null.
function decodeBase64(text) {
  const t = /[\r\n]/.test(text) ? text.replace(/[\r\n]/g, '') : text;
  return kBase64.test(t) ? Buffer.from(t, 'base64') : null;
}

// decodeBase64OrHex reads base64 first and hex only if that fails; null
// when neither reads the whole text.
export function decodeBase64OrHex(text) {
  const b = decodeBase64(text);
  if (b !== null) {
    return b;
  }
  return kHexPairs.test(text) ? Buffer.from(text, 'hex') : null;
}

function toBigInt(bytes) {
  return bytes.length === 0 ? 0n : BigInt('0x' + bytes.toString('hex'));
}

class VerifyError extends Error {}

function fail(message) {
  throw new VerifyError(message);
}

// parseDERSignature reads the DER-style form loosely: the sequence length,
// the long form of lengths, sign bits and trailing bytes are not checked.
function parseDERSignature(b) {
  const L = b.length;
  if (L < 8) fail('signature too short');
  if (b[0] !== 0x30) fail('invalid DER signature: missing sequence marker');
  if (b[2] !== 0x02) fail('invalid DER signature: missing R integer marker');
  const lr = b[3];
  if (4 + lr > L) fail('invalid DER signature: R length exceeds data');
  if (4 + lr === L || b[4 + lr] !== 0x02) {
    fail('invalid DER signature: missing S integer marker');
  }
  if (5 + lr >= L) fail('invalid DER signature: missing S length');
  const ls = b[5 + lr];
  if (6 + lr + ls > L) fail('invalid DER signature: S length exceeds data');
  return [toBigInt(b.subarray(4, 4 + lr)),
          toBigInt(b.subarray(6 + lr, 6 + lr + ls))];
}

// parseSignature turns ECDSA signature text into [r, s]: even-length hex
// text is hex, anything else base64; 63 to 65 bytes are compact, other
// lengths DER-style.
function parseSignature(sigStr) {
  const allHex = kAllHex.test(sigStr);
  const chars = Buffer.byteLength(sigStr);
  let b;
  if (allHex && sigStr.length % 2 === 0) {
    b = Buffer.from(sigStr, 'hex');
  } else {
    b = decodeBase64(sigStr);
    if (b === null) {
      fail(`signature must be valid hex or base64 encoded (input ${chars} chars)`);
    }
  }
  switch (b.length) {
    case 63:
      return [toBigInt(b.subarray(0, 31)), toBigInt(b.subarray(31))];
    case 64:
      return [toBigInt(b.subarray(0, 32)), toBigInt(b.subarray(32))];
    case 65:
      return [toBigInt(b.subarray(0, 32)), toBigInt(b.subarray(33))];
  }
  try {
    return parseDERSignature(b);
  } catch (e) {
    fail(`invalid signature format (decoded ${b.length} bytes from ${chars} ` +
         `chars, format detected as ${allHex ? 'hex' : 'base64'}): ${e.message}`);
  }
}

// decodePoint reads a SEC 1 key (compressed, uncompressed) or the X9.62
// hybrid form (prefix 6 or 7); it returns the 65-byte uncompressed encoding.
function decodePoint(b) {
  if (b.length === 0) fail('pubkey string is empty');
  const prefix = b[0];
  let raw = b;
  if (b.length === 33) {
    if ((prefix & 0xfe) !== 0x02) {
      fail(`invalid magic in compressed pubkey string: ${prefix}`);
    }
  } else if (b.length === 65) {
    const format = prefix & 0xfe;
    if (format !== 0x04 && format !== 0x06) {
      fail(`invalid magic in pubkey str: ${prefix}`);
    }
    if (format === 0x06 && (b[64] & 1) !== (prefix & 1)) {
      fail("ybit doesn't match oddness");
    }
    raw = Buffer.from(b);
    raw[0] = 0x04;
  } else {
    fail(`invalid pub key length ${b.length}`);
  }
  try {
    return secp256k1.Point.fromBytes(raw).toBytes(false);
  } catch (e) {
    fail(e.message);
  }
}

// verifyECDSA: SEC 1 section 4.1.4 over SHA-256 of `message`, no low-S rule;
// r or s outside 1..n-1 is a false verdict.
function verifyECDSA(publicKeyStr, signatureStr, message) {
  const keyBytes = decodeBase64OrHex(publicKeyStr);
  if (keyBytes === null) {
    fail('failed to parse public key: public key must be base64 or hex encoded');
  }
  let key;
  try {
    key = decodePoint(keyBytes);
  } catch (e) {
    fail(`failed to parse public key: invalid public key format: ${e.message}`);
  }
  let r, s;
  try {
    [r, s] = parseSignature(signatureStr);
  } catch (e) {
    fail(`failed to parse signature: ${e.message}`);
  }
  if (r === 0n || s === 0n || r >= kN || s >= kN) {
    return false;
  }
  const sig = new secp256k1.Signature(r, s);
  return secp256k1.verify(sig.toBytes('compact'), sha256(message), key,
                          { prehash: false, lowS: false, format: 'compact' });
}

// verifyMLDSA65: ML-DSA.Verify of FIPS 204 with an empty context.
function verifyMLDSA65(publicKeyStr, signatureStr, message) {
  const key = decodeBase64OrHex(publicKeyStr);
  if (key === null) {
    fail('failed to parse public key: public key must be base64 or hex encoded');
  }
  if (key.length !== kPublicKeyBytes) {
    fail('failed to parse public key: invalid ML-DSA65 public key size: ' +
         `expected ${kPublicKeyBytes} bytes, got ${key.length}`);
  }
  const sig = decodeBase64OrHex(signatureStr);
  if (sig === null) {
    fail('failed to parse signature: signature must be base64 or hex encoded');
  }
  if (sig.length !== kSignatureBytes) {
    fail('failed to parse signature: invalid ML-DSA65 signature size: ' +
         `expected ${kSignatureBytes} bytes, got ${sig.length}`);
  }
  return ml_dsa65.verify(sig, message, key);
}

// VerifySignedMessage returns {valid, error}: error is a text when no
// verification took place.
export function VerifySignedMessage(msg) {
  let verify;
  if (msg.signatureType === 'ecdsa') {
    verify = verifyECDSA;
  } else if (msg.signatureType === 'ml-dsa65') {
    verify = verifyMLDSA65;
  } else {
    return { valid: false,
             error: `unsupported signature type: ${msg.signatureType}` };
  }
  try {
    return { valid: verify(msg.publicKey, msg.signature, msg.payload),
             error: null };
  } catch (e) {
    if (e instanceof VerifyError) {
      return { valid: false, error: e.message };
    }
    throw e;
  }
}
