// The peer's reading of a POST /api/verify body: the first JSON value of
// the body, keys matched without regard to case, the payload kept as its raw
// bytes exactly as written, then the four emptiness and type checks.

const kQuote = 0x22;
const kBackslash = 0x5c;

function isSpace(c) {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;
}

function skipSpace(b, i) {
  while (i < b.length && isSpace(b[i])) i++;
  return i;
}

// skipString returns the index after the string that opens at i, or -1.
function skipString(b, i) {
  for (i++; i < b.length; i++) {
    if (b[i] === kBackslash) {
      i++;
    } else if (b[i] === kQuote) {
      return i + 1;
    }
  }
  return -1;
}

// skipValue returns the index after the value that begins at i, or -1 when
// the body ends first. It only finds the end; JSON.parse judges validity.
function skipValue(b, i) {
  const c = b[i];
  if (c === kQuote) return skipString(b, i);
  if (c === 0x7b || c === 0x5b) {
    let depth = 0;
    for (; i < b.length; i++) {
      const d = b[i];
      if (d === kQuote) {
        i = skipString(b, i);
        if (i < 0) return -1;
        i--;
      } else if (d === 0x7b || d === 0x5b) {
        depth++;
      } else if (d === 0x7d || d === 0x5d) {
        if (--depth === 0) return i + 1;
      }
    }
    return -1;
  }
  for (; i < b.length; i++) {
    const d = b[i];
    if (isSpace(d) || d === 0x2c || d === 0x7d || d === 0x5d || d === 0x3a) {
      return i;
    }
  }
  return i;
}

// eachMember calls visit(key, valueStart, valueEnd) for the members of the
// object that opens at i; returns the index after it, or -1.
function eachMember(b, i, visit) {
  i = skipSpace(b, i + 1);
  if (b[i] === 0x7d) return i + 1;
  for (;;) {
    if (b[i] !== kQuote) return -1;
    const keyEnd = skipString(b, i);
    if (keyEnd < 0) return -1;
    let key = b.toString('utf8', i + 1, keyEnd - 1);
    if (key.includes('\\')) {
      try {
        key = JSON.parse(b.toString('utf8', i, keyEnd));
      } catch {
        return -1;
      }
    }
    i = skipSpace(b, keyEnd);
    if (b[i] !== 0x3a) return -1;
    const start = skipSpace(b, i + 1);
    const end = skipValue(b, start);
    if (end < 0) return -1;
    visit(key.toLowerCase(), start, end);
    i = skipSpace(b, end);
    if (b[i] === 0x7d) return i + 1;
    if (b[i] !== 0x2c) return -1;
    i = skipSpace(b, i + 1);
  }
}

function kindOf(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v === 'object' ? 'object' : typeof v;
}

const kTextFields = {
  signature: 'signature',
  signaturetype: 'signatureType',
  publickey: 'publicKey',
};

// readRequest returns {msg} with payload (a Buffer), signature,
// signatureType and publicKey, or {error} with the message of a 400 answer.
export function readRequest(body) {
  const start = skipSpace(body, 0);
  if (start === body.length) return { error: 'EOF' };
  const msg = { payload: null, signature: '', signatureType: '',
                publicKey: '' };
  let mismatch = null;
  const text = (field, s, e) => {
    const v = JSON.parse(body.toString('utf8', s, e));
    if (v === null) return;
    if (typeof v !== 'string') {
      mismatch ??= `cannot read a JSON ${kindOf(v)} into the text field ` +
                   `signedMessage.${field}`;
      return;
    }
    msg[field] = v;
  };
  let end;
  if (body[start] === 0x7b) {
    const fields = [];
    end = eachMember(body, start, (key, s, e) => {
      if (key !== 'signedmessage') return;
      if (body[s] === 0x7b) {
        eachMember(body, s, (k, vs, ve) => fields.push([k, vs, ve]));
      } else {
        fields.push([null, s, e]);
      }
    });
    if (end < 0) end = body.length;
    try {
      JSON.parse(body.toString('utf8', start, end));
    } catch (e) {
      return { error: e.message };
    }
    for (const [key, s, e] of fields) {
      if (key === null) {
        const v = JSON.parse(body.toString('utf8', s, e));
        if (v !== null) {
          mismatch ??= `cannot read a JSON ${kindOf(v)} into the object ` +
                       'field signedMessage';
        }
      } else if (key === 'payload') {
        msg.payload = body.subarray(s, e);
      } else if (key in kTextFields) {
        text(kTextFields[key], s, e);
      }
    }
  } else {
    end = skipValue(body, start);
    if (end < 0) end = body.length;
    let v;
    try {
      v = JSON.parse(body.toString('utf8', start, end));
    } catch (e) {
      return { error: e.message };
    }
    if (v !== null) {
      mismatch = `cannot read a JSON ${kindOf(v)} into the request object`;
    }
  }
  if (mismatch !== null) return { error: mismatch };
  return validateRequest(msg);
}

// validateRequest applies the emptiness checks in order, then the type.
function validateRequest(msg) {
  if (msg.payload === null || msg.payload.length === 0) {
    return { error: 'payload is required' };
  }
  if (msg.signature === '') return { error: 'signature is required' };
  if (msg.publicKey === '') return { error: 'publicKey is required' };
  if (msg.signatureType !== 'ecdsa' && msg.signatureType !== 'ml-dsa65') {
    return { error: "signatureType must be 'ecdsa' or 'ml-dsa65'" };
  }
  return { msg };
}
