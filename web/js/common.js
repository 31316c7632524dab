// Helpers shared by the two pages: loading the signing bundle, byte and text
// encodings as the service reads them, the exact request body, and the call
// of POST /api/verify.

const encoder = new TextEncoder();

// loadSigning imports web/vendor/noble.js. It resolves to {lib} or, where the
// bundle is missing, to {reason} in words for the user.
export async function loadSigning() {
  try {
    const lib = await import('../vendor/noble.js');
    return {lib};
  } catch (err) {
    let reason = '';
    try {
      const r = await fetch('vendor/unavailable.txt', {cache: 'no-store'});
      if (r.ok) {
        reason = (await r.text()).trim();
      }
    } catch (_) {
      // No note from the set-up either; the generic reason below serves.
    }
    if (!reason) {
      reason = 'the bundle vendor/noble.js could not be loaded (' + err.message +
          '); run ./run or scripts/web, which need Node.js, npm and the npm registry';
    }
    return {reason};
  }
}

// showUnavailable fills the page's banner with the reason.
export function showUnavailable(banner, reason) {
  banner.hidden = false;
  banner.querySelector('[data-reason]').textContent = reason;
}

export function utf8(text) {
  return encoder.encode(text);
}

export function toHex(bytes) {
  let s = '';
  for (const b of bytes) {
    s += b.toString(16).padStart(2, '0');
  }
  return s;
}

export function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export function encode(bytes, encoding) {
  return encoding === 'hex' ? toHex(bytes) : toBase64(bytes);
}

// fromHex reads an even number of hex digits, nothing skipped; null otherwise.
export function fromHex(text) {
  if (text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) {
    return null;
  }
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) {
    out[i] = parseInt(text.substr(2 * i, 2), 16);
  }
  return out;
}

// fromBase64 reads standard base64 with mandatory padding, CR and LF skipped,
// as the service does; null otherwise.
export function fromBase64(text) {
  const t = text.replace(/[\r\n]/g, '');
  if (t.length % 4 !== 0 ||
      !/^[A-Za-z0-9+/]*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(t)) {
    return null;
  }
  const bin = atob(t);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) {
    out[i] = bin.charCodeAt(i);
  }
  return out;
}

// decodeKeyOrSig turns key or signature text into bytes the way the service
// reads it: an ECDSA signature made only of hex digits and of even length is
// hex, any other ECDSA signature base64; every other text is base64 first and
// hex only where base64 fails. Answers {bytes, encoding} or null.
export function decodeKeyOrSig(text, isECDSASignature) {
  if (isECDSASignature) {
    if (/^[0-9a-fA-F]*$/.test(text) && text.length % 2 === 0) {
      return {bytes: fromHex(text), encoding: 'hex'};
    }
    const b = fromBase64(text);
    return b ? {bytes: b, encoding: 'base64'} : null;
  }
  const b = fromBase64(text);
  if (b) {
    return {bytes: b, encoding: 'base64'};
  }
  const h = fromHex(text);
  return h ? {bytes: h, encoding: 'hex'} : null;
}

// trimJSONSpace drops the JSON white space around a payload text: it is not
// part of the value, so the service would not count it among the bytes signed.
export function trimJSONSpace(text) {
  return text.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
}

// requestBody writes the verification request with the payload text placed
// unchanged, so the bytes signed are the bytes the service reads.
export function requestBody(payloadText, signature, signatureType, publicKey) {
  return '{"signedMessage":{"payload":' + payloadText +
      ',"signature":' + JSON.stringify(signature) +
      ',"signatureType":' + JSON.stringify(signatureType) +
      ',"publicKey":' + JSON.stringify(publicKey) + '}}';
}

// curlLine reproduces a request to url with body, quoted for a POSIX shell.
export function curlLine(url, body) {
  const q = (s) => '\'' + s.replace(/'/g, '\'\\\'\'') + '\'';
  return 'curl -sS -X POST ' + q(url) +
      ' -H \'Content-Type: application/json\' --data-binary ' + q(body);
}

// postVerify sends body to /api/verify. It answers {status, text, json,
// elapsedMs}, json being null where the answer is not JSON; a network failure
// answers {networkError} with the browser's words.
export async function postVerify(body) {
  const start = performance.now();
  let response;
  try {
    response = await fetch('/api/verify', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body,
    });
  } catch (err) {
    return {networkError: err.message || String(err)};
  }
  let text;
  try {
    text = await response.text();
  } catch (err) {
    return {networkError: err.message || String(err)};
  }
  const elapsedMs = performance.now() - start;
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (_) {
    // Left null: the caller shows the text as it came.
  }
  return {status: response.status, statusText: response.statusText, text, json,
          elapsedMs};
}

// verdictOf sorts an answer of postVerify into one of three kinds with the
// words to show: valid, invalid (checked and false) or error (nothing was
// checked: a request the service rejected, a key or signature it could not
// use, or a network failure).
export function verdictOf(answer) {
  if (answer.networkError !== undefined) {
    return {kind: 'error', title: 'Error: network failure',
            message: 'The request did not reach the service: ' +
                answer.networkError};
  }
  const j = answer.json;
  if (answer.status === 200 && j && typeof j.valid === 'boolean') {
    if (j.valid) {
      return {kind: 'valid', title: 'Valid', message: j.message,
              signatureType: j.signatureType};
    }
    if (j.message === 'Signature is invalid') {
      return {kind: 'invalid', title: 'Invalid', message: j.message,
              signatureType: j.signatureType};
    }
    return {kind: 'error', title: 'Error: not verified', message: j.message,
            signatureType: j.signatureType};
  }
  const title = 'Error: HTTP ' + answer.status +
      (j && j.error ? ' ' + j.error : '');
  return {kind: 'error', title,
          message: j && typeof j.message === 'string' ? j.message : answer.text};
}
