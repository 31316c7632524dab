// Test client: key pairs and signatures made in the browser, or pasted, and
// one verification request at a time to /api/verify.
import {
  curlLine, decodeKeyOrSig, encode, loadSigning, postVerify, requestBody,
  showUnavailable, toBase64, trimJSONSpace, utf8, verdictOf,
} from './common.js';

const $ = (id) => document.getElementById(id);
const typeSel = $('type');
const sigformSel = $('sigform');
const payloadBox = $('payload');
const keyBox = $('key');
const sigBox = $('sig');

let lib = null;
// Generated key pairs by signature type; the private halves never leave
// the page.
const keyPairs = {};
// True while the key and signature boxes hold what this page put there, so
// switching the type may replace them; typing or pasting clears it.
let boxesFromPage = false;

function encoding() {
  return document.querySelector('input[name="encoding"]:checked').value;
}

// The ML-DSA-65 public key always goes as base64: its 3904 hex digits are a
// multiple of 4 long, so the service would read them as base64.
function keyEncoding() {
  return typeSel.value === 'ml-dsa65' ? 'base64' : encoding();
}

function payloadText() {
  return trimJSONSpace(payloadBox.value);
}

function currentBody() {
  return requestBody(payloadText(), sigBox.value.trim(), typeSel.value,
                     keyBox.value.trim());
}

function describe(box, infoEl, isECDSASignature) {
  const text = box.value.trim();
  if (!text) {
    infoEl.textContent = '';
    return;
  }
  const d = decodeKeyOrSig(text, isECDSASignature);
  infoEl.textContent = d ?
      text.length + ' characters, read by the service as ' + d.encoding + ': ' +
          d.bytes.length + ' bytes' :
      text.length + ' characters, neither hex nor base64 as the service reads them';
}

function refresh() {
  const body = currentBody();
  $('body').value = body;
  $('body-info').textContent = utf8(body).length + ' bytes';
  $('curl').value = curlLine(location.origin + '/api/verify', body);
  const p = payloadText();
  let note = utf8(p).length + ' bytes signed';
  try {
    JSON.parse(p);
  } catch (_) {
    note += '; this text is not valid JSON, so the service will reject the request';
  }
  $('payload-info').textContent = note;
  describe(keyBox, $('key-info'), false);
  describe(sigBox, $('sig-info'), typeSel.value === 'ecdsa');
  sigformSel.disabled = typeSel.value !== 'ecdsa';
  $('encoding-note').textContent = typeSel.value === 'ml-dsa65' ?
      'The ML-DSA-65 public key stays base64 in either setting: its 3904 hex ' +
          'digits would be read by the service as base64.' :
      '';
}

function showVerdict(answer) {
  const v = verdictOf(answer);
  const box = $('verdict');
  box.className = 'verdict ' + v.kind;
  $('verdict-word').textContent = v.title;
  $('verdict-message').textContent = v.message;
  $('verdict-type').textContent = v.signatureType || '–';
  if (answer.networkError !== undefined) {
    $('verdict-http').textContent = 'no answer';
    $('response').value = 'Network failure: ' + answer.networkError;
  } else {
    $('verdict-http').textContent = 'HTTP ' + answer.status + ' in ' +
        answer.elapsedMs.toFixed(1) + ' ms';
    $('response').value = 'HTTP ' + answer.status + ' ' + answer.statusText +
        '\n' + answer.text;
  }
  box.scrollIntoView({block: 'nearest'});
}

async function send() {
  refresh();
  $('verdict').className = 'verdict';
  $('verdict-word').textContent = 'Sending…';
  showVerdict(await postVerify($('body').value));
}

function generate() {
  const type = typeSel.value;
  const start = performance.now();
  if (type === 'ecdsa') {
    const priv = lib.secp256k1.utils.randomSecretKey();
    keyPairs[type] = {priv, pub: lib.secp256k1.getPublicKey(priv, true)};
  } else {
    const k = lib.ml_dsa65.keygen();
    keyPairs[type] = {priv: k.secretKey, pub: k.publicKey};
  }
  const ms = performance.now() - start;
  const k = keyPairs[type];
  keyBox.value = encode(k.pub, keyEncoding());
  sigBox.value = '';
  boxesFromPage = true;
  $('generate-info').textContent = type + ' key pair made in ' + ms.toFixed(1) +
      ' ms: public key ' + k.pub.length + ' bytes, private key ' +
      k.priv.length + ' bytes (kept in this page)';
  refresh();
}

function sign() {
  const type = typeSel.value;
  if (!keyPairs[type]) {
    generate();
  }
  const k = keyPairs[type];
  const text = payloadText();
  payloadBox.value = text;
  const msg = utf8(text);
  const start = performance.now();
  let sig;
  if (type === 'ecdsa') {
    // The service hashes the payload once with SHA-256; the curve signs that
    // digest as it is.
    const s = lib.secp256k1.sign(lib.sha256(msg), k.priv);
    sig = s.toBytes(sigformSel.value === 'der' ? 'der' : 'compact');
  } else {
    sig = lib.ml_dsa65.sign(msg, k.priv);
  }
  const ms = performance.now() - start;
  keyBox.value = encode(k.pub, keyEncoding());
  sigBox.value = encode(sig, encoding());
  boxesFromPage = true;
  $('sign-info').textContent = msg.length + ' bytes signed with ' + type +
      ' in ' + ms.toFixed(1) + ' ms: signature ' + sig.length + ' bytes';
  refresh();
}

// reencode writes a box's bytes again in the chosen encoding; a text that
// neither decoder reads is left as it is.
function reencode(box, enc, isECDSASignature) {
  const text = box.value.trim();
  if (!text) {
    return true;
  }
  const d = decodeKeyOrSig(text, isECDSASignature);
  if (!d) {
    return false;
  }
  box.value = encode(d.bytes, enc);
  return true;
}

function onEncodingChange() {
  const okKey = reencode(keyBox, keyEncoding(), false);
  const okSig = reencode(sigBox, encoding(), typeSel.value === 'ecdsa');
  $('sign-info').textContent = okKey && okSig ? '' :
      'A text that is neither hex nor base64 was left as typed.';
  refresh();
}

function onTypeChange() {
  if (boxesFromPage) {
    const k = keyPairs[typeSel.value];
    keyBox.value = k ? encode(k.pub, keyEncoding()) : '';
    sigBox.value = '';
  }
  $('generate-info').textContent = '';
  $('sign-info').textContent = '';
  refresh();
}

const isDigit = (c) => c >= '0' && c <= '9';
const isLetter = (c) => /^[A-Za-z]$/.test(c);

// tamperPayload changes one byte of a JSON text and keeps it JSON where it
// can: the last letter or digit inside a string (outside escapes), else the
// last digit of a number (never into a leading zero), else a blank added
// after the first character.
function tamperPayload(text) {
  let inString = false;
  let stringPos = -1;
  let numberPos = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') {
        i += text[i + 1] === 'u' ? 5 : 1;
      } else if (c === '"') {
        inString = false;
      } else if (isLetter(c) || isDigit(c)) {
        stringPos = i;
      }
    } else if (c === '"') {
      inString = true;
    } else if (isDigit(c)) {
      numberPos = i;
    }
  }
  const at = stringPos >= 0 ? stringPos : numberPos;
  if (at >= 0) {
    const c = text[at];
    let r;
    if (isDigit(c)) {
      r = c === '9' ? '8' : String.fromCharCode(c.charCodeAt(0) + 1);
    } else {
      r = c === 'z' ? 'y' : c === 'Z' ? 'Y' : String.fromCharCode(c.charCodeAt(0) + 1);
    }
    return {text: text.slice(0, at) + r + text.slice(at + 1),
            note: 'payload byte ' + at + ' changed from "' + c + '" to "' + r + '"'};
  }
  if (text.length >= 2) {
    return {text: text[0] + ' ' + text.slice(1),
            note: 'a blank added after the first payload byte'};
  }
  return {text: text + ' 0', note: 'payload extended by " 0"'};
}

// tamperBytes flips the lowest bit of the last byte of a key or signature
// and writes it back in the encoding it came in.
function tamperBytes(box, what, isECDSASignature) {
  const text = box.value.trim();
  const d = text ? decodeKeyOrSig(text, isECDSASignature) : null;
  if (!d || d.bytes.length === 0) {
    const last = text.slice(-1);
    const r = last === 'A' ? 'B' : 'A';
    box.value = text.slice(0, -1) + r;
    return what + ': last character changed to "' + r + '"';
  }
  const bytes = d.bytes.slice();
  const i = bytes.length - 1;
  const before = bytes[i];
  bytes[i] ^= 0x01;
  // A compact ECDSA signature in base64 is sent again as base64; a hex one
  // as hex, so the service reads the same number of bytes.
  box.value = d.encoding === 'hex' ? encode(bytes, 'hex') : toBase64(bytes);
  return what + ' byte ' + i + ' of ' + bytes.length + ' changed from 0x' +
      before.toString(16).padStart(2, '0') + ' to 0x' +
      bytes[i].toString(16).padStart(2, '0');
}

async function tamper(which) {
  let note;
  if (which === 'payload') {
    const t = tamperPayload(payloadText());
    payloadBox.value = t.text;
    note = t.note;
  } else if (which === 'key') {
    note = tamperBytes(keyBox, 'public key', false);
  } else {
    note = tamperBytes(sigBox, 'signature', typeSel.value === 'ecdsa');
  }
  $('tamper-info').textContent = 'Tampered: ' + note + '. Sent again.';
  await send();
}

async function copyCurl() {
  const line = $('curl').value;
  try {
    await navigator.clipboard.writeText(line);
    $('copy-info').textContent = 'Copied.';
  } catch (_) {
    $('curl').focus();
    $('curl').select();
    $('copy-info').textContent =
        'The browser did not allow copying; the line is selected, copy it with Ctrl+C.';
  }
}

function wire() {
  typeSel.addEventListener('change', onTypeChange);
  sigformSel.addEventListener('change', refresh);
  for (const r of document.querySelectorAll('input[name="encoding"]')) {
    r.addEventListener('change', onEncodingChange);
  }
  payloadBox.addEventListener('input', refresh);
  for (const box of [keyBox, sigBox]) {
    box.addEventListener('input', () => {
      boxesFromPage = false;
      refresh();
    });
  }
  $('generate').addEventListener('click', generate);
  $('sign').addEventListener('click', sign);
  $('send').addEventListener('click', send);
  $('tamper-payload').addEventListener('click', () => tamper('payload'));
  $('tamper-key').addEventListener('click', () => tamper('key'));
  $('tamper-sig').addEventListener('click', () => tamper('signature'));
  $('copy-curl').addEventListener('click', copyCurl);
}

async function main() {
  wire();
  refresh();
  const loaded = await loadSigning();
  if (loaded.lib) {
    lib = loaded.lib;
  } else {
    showUnavailable($('unavailable'), loaded.reason);
    $('generate').disabled = true;
    $('sign').disabled = true;
  }
  document.body.dataset.ready = lib ? 'signing' : 'paste-only';
}

main();
