// Post-quantum demo: ML-DSA-65 beside ECDSA, signed in the browser and
// verified by the service.
import {
  loadSigning, postVerify, requestBody, showUnavailable, toBase64, toHex,
  trimJSONSpace, utf8, verdictOf,
} from './common.js';

const $ = (id) => document.getElementById(id);
const TYPES = ['ecdsa', 'ml-dsa65'];
const LABEL = {'ecdsa': 'ECDSA', 'ml-dsa65': 'ML-DSA-65'};
const SVGNS = 'http://www.w3.org/2000/svg';

let lib = null;
// Per type: {priv, pub, sig, body, payload} after prepare().
let prepared = null;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)];
}

// timePerCall runs fn once untimed (the first call builds tables), then at
// least 3 times and until 50 ms have passed, and answers the mean time of one
// call: the browser's clock moves in steps of 0.1 ms, too coarse for one
// ECDSA call.
function timePerCall(fn) {
  let out = fn();
  let calls = 0;
  const start = performance.now();
  let elapsed = 0;
  while (calls < 3 || elapsed < 50) {
    out = fn();
    calls++;
    elapsed = performance.now() - start;
  }
  return {ms: elapsed / calls, calls, out};
}

function cell(name, value) {
  document.querySelector('[data-cell="' + name + '"]').textContent = value;
}

function ratio(name, a, b) {
  cell(name + '-ratio', a > 0 ? (b / a).toFixed(1) + '×' : '–');
}

function keygen(type) {
  if (type === 'ecdsa') {
    const priv = lib.secp256k1.utils.randomSecretKey();
    return {priv, pub: lib.secp256k1.getPublicKey(priv, true)};
  }
  const k = lib.ml_dsa65.keygen();
  return {priv: k.secretKey, pub: k.publicKey};
}

// signBytes signs the payload bytes as the service verifies them: ECDSA over
// one SHA-256 of them, ML-DSA-65 over the bytes with the given context
// (empty unless asked otherwise).
function signBytes(type, priv, msg, context) {
  if (type === 'ecdsa') {
    return lib.secp256k1.sign(lib.sha256(msg), priv).toBytes('compact');
  }
  return context ? lib.ml_dsa65.sign(msg, priv, {context}) :
                   lib.ml_dsa65.sign(msg, priv);
}

// Keys and signatures travel as the service reads them well: ECDSA in hex,
// the ML-DSA-65 key in base64 (its hex would be read as base64) and its
// signature in base64.
function bodyFor(type, payload, pub, sig) {
  const key = type === 'ecdsa' ? toHex(pub) : toBase64(pub);
  const s = type === 'ecdsa' ? toHex(sig) : toBase64(sig);
  return requestBody(payload, s, type, key);
}

function describeVerdict(answer) {
  const v = verdictOf(answer);
  return v.title + ' (' + v.message + ')';
}

async function prepare() {
  const payload = trimJSONSpace($('payload').value);
  const msg = utf8(payload);
  prepared = {};
  for (const type of TYPES) {
    const k = timePerCall(() => keygen(type));
    const s = timePerCall(() => signBytes(type, k.out.priv, msg));
    prepared[type] = {
      priv: k.out.priv, pub: k.out.pub, sig: s.out, payload,
      body: bodyFor(type, payload, k.out.pub, s.out),
      keygenMs: k.ms, signMs: s.ms,
    };
  }
  const e = prepared['ecdsa'];
  const m = prepared['ml-dsa65'];
  for (const [name, f] of [['pub', (p) => p.pub.length],
                           ['priv', (p) => p.priv.length],
                           ['sig', (p) => p.sig.length],
                           ['body', (p) => utf8(p.body).length]]) {
    cell(name + '-ecdsa', f(e));
    cell(name + '-ml-dsa65', f(m));
    ratio(name, f(e), f(m));
  }
  for (const [name, key] of [['keygen', 'keygenMs'], ['sign', 'signMs']]) {
    cell(name + '-ecdsa', e[key].toFixed(2));
    cell(name + '-ml-dsa65', m[key].toFixed(2));
    ratio(name, e[key], m[key]);
  }
  const rt = {};
  // The first request of a page also opens the connection; a health request
  // takes that cost so the two measured ones compare alike.
  await fetch('/api/health').catch(() => {});
  for (const type of TYPES) {
    const answer = await postVerify(prepared[type].body);
    rt[type] = answer.elapsedMs || 0;
    cell('rt-' + type, answer.elapsedMs ? answer.elapsedMs.toFixed(1) : '–');
    cell('verdict-' + type, describeVerdict(answer));
  }
  ratio('rt', rt['ecdsa'], rt['ml-dsa65']);
  $('prepare-info').textContent = 'Key pairs made and the payload (' +
      msg.length + ' bytes) signed by both; one verification each sent.';
}

function niceStep(max) {
  const raw = max / 5;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (raw <= m * p) {
      return m * p;
    }
  }
  return 10 * p;
}

function el(name, attrs, text) {
  const e = document.createElementNS(SVGNS, name);
  for (const [k, v] of Object.entries(attrs)) {
    e.setAttribute(k, String(v));
  }
  if (text !== undefined) {
    e.textContent = text;
  }
  return e;
}

// drawChart plots the round-trip times of each series against the index of
// the request: one line and one marker shape per algorithm.
function drawChart(series) {
  const W = 640;
  const H = 300;
  const L = 52;
  const R = 12;
  const T = 14;
  const B = 40;
  const n = Math.max(...TYPES.map((t) => series[t].length));
  const maxMs = Math.max(0.001, ...TYPES.flatMap((t) => series[t]));
  const step = niceStep(maxMs);
  const top = Math.ceil(maxMs / step) * step;
  const x = (i) => L + (n <= 1 ? 0 : (i / (n - 1)) * (W - L - R));
  const y = (v) => T + (1 - v / top) * (H - T - B);

  const svg = el('svg', {viewBox: `0 0 ${W} ${H}`, role: 'img',
                         'aria-labelledby': 'chart-title chart-desc'});
  svg.appendChild(el('title', {id: 'chart-title'},
                     'Round-trip times of ' + n + ' verifications per algorithm'));
  svg.appendChild(el('desc', {id: 'chart-desc'}, TYPES.map((t) =>
      LABEL[t] + ' median ' + median(series[t]).toFixed(1) + ' ms').join(', ')));
  for (let v = 0; v <= top + 1e-9; v += step) {
    svg.appendChild(el('line', {x1: L, x2: W - R, y1: y(v), y2: y(v),
                                stroke: '#ddd', 'stroke-width': 1}));
    svg.appendChild(el('text', {x: L - 6, y: y(v) + 4, 'text-anchor': 'end',
                                'font-size': 12, fill: '#333'},
                       +v.toFixed(3) + ''));
  }
  const xTicks = Math.min(n, 5);
  for (let k = 0; k < xTicks; k++) {
    const i = xTicks === 1 ? 0 : Math.round(k * (n - 1) / (xTicks - 1));
    svg.appendChild(el('text', {x: x(i), y: H - B + 16, 'text-anchor': 'middle',
                                'font-size': 12, fill: '#333'}, String(i + 1)));
  }
  svg.appendChild(el('line', {x1: L, x2: L, y1: T, y2: H - B, stroke: '#555'}));
  svg.appendChild(el('line', {x1: L, x2: W - R, y1: H - B, y2: H - B,
                              stroke: '#555'}));
  svg.appendChild(el('text', {x: (L + W - R) / 2, y: H - 6, 'text-anchor': 'middle',
                              'font-size': 12, fill: '#333'},
                     'verification number'));
  svg.appendChild(el('text', {x: 14, y: (T + H - B) / 2, 'text-anchor': 'middle',
                              'font-size': 12, fill: '#333',
                              transform: `rotate(-90 14 ${(T + H - B) / 2})`},
                     'round trip (ms)'));
  const style = {
    'ecdsa': {color: '#1f5fa8', dash: null, marker: 'circle'},
    'ml-dsa65': {color: '#c05a00', dash: '5 3', marker: 'rect'},
  };
  for (const t of TYPES) {
    const st = style[t];
    const pts = series[t].map((v, i) => x(i).toFixed(1) + ',' + y(v).toFixed(1));
    const line = el('polyline', {points: pts.join(' '), fill: 'none',
                                 stroke: st.color, 'stroke-width': 1.5,
                                 'data-series': t});
    if (st.dash) {
      line.setAttribute('stroke-dasharray', st.dash);
    }
    svg.appendChild(line);
    const g = el('g', {fill: st.color, 'data-markers': t});
    series[t].forEach((v, i) => {
      g.appendChild(st.marker === 'circle' ?
          el('circle', {cx: x(i), cy: y(v), r: 2.5}) :
          el('rect', {x: x(i) - 2.5, y: y(v) - 2.5, width: 5, height: 5}));
    });
    svg.appendChild(g);
  }
  const area = $('chart-area');
  area.replaceChildren(svg);
}

async function run() {
  const n = Math.floor(Number($('count').value));
  if (!(n >= 1 && n <= 2000)) {
    $('run-status').textContent = 'Choose a number from 1 to 2000.';
    return;
  }
  if (!prepared) {
    await prepare();
  }
  const series = {'ecdsa': [], 'ml-dsa65': []};
  const valid = {'ecdsa': 0, 'ml-dsa65': 0};
  const failures = [];
  const progress = $('progress');
  progress.max = 2 * n;
  progress.value = 0;
  for (let i = 0; i < n; i++) {
    for (const t of TYPES) {
      const answer = await postVerify(prepared[t].body);
      if (answer.networkError !== undefined) {
        failures.push(LABEL[t] + ': ' + answer.networkError);
        continue;
      }
      series[t].push(answer.elapsedMs);
      if (answer.json && answer.json.valid === true) {
        valid[t]++;
      } else if (failures.length < 3) {
        failures.push(LABEL[t] + ': ' + describeVerdict(answer));
      }
      progress.value++;
    }
    if (i % 10 === 9) {
      $('run-status').textContent = 'Sent ' + 2 * (i + 1) + ' of ' + 2 * n + '…';
    }
  }
  const rows = TYPES.map((t) => {
    const s = series[t];
    const f = (v) => (s.length ? v.toFixed(1) : '–');
    return '<tr><th scope="row">' + LABEL[t] + '</th><td>' + s.length +
        '</td><td>' + valid[t] + '</td><td>' + f(median(s)) + '</td><td>' +
        f(percentile(s, 0.9)) + '</td><td>' + f(Math.min(...s)) + '</td><td>' +
        f(Math.max(...s)) + '</td></tr>';
  });
  document.querySelector('#run-table tbody').innerHTML = rows.join('');
  if (series['ecdsa'].length && series['ml-dsa65'].length) {
    drawChart(series);
  }
  const allValid = valid['ecdsa'] === n && valid['ml-dsa65'] === n;
  $('run-status').textContent = 'Done: ' + 2 * n + ' verifications, ' +
      (valid['ecdsa'] + valid['ml-dsa65']) + ' answered valid' +
      (allValid ? '.' : '; not valid: ' + failures.join('; '));
  $('run-status').dataset.done = allValid ? 'all-valid' : 'with-failures';
}

// changeOneByte turns the last digit of the payload into another digit, so
// the text stays JSON and differs from the signed one in one byte.
function changeOneByte(text) {
  for (let i = text.length - 1; i >= 0; i--) {
    const c = text[i];
    if (c >= '0' && c <= '9') {
      const r = c === '9' ? '8' : String.fromCharCode(c.charCodeAt(0) + 1);
      return text.slice(0, i) + r + text.slice(i + 1);
    }
  }
  return text.length >= 2 ? text[0] + ' ' + text.slice(1) : text + ' ';
}

async function refusals() {
  if (!prepared) {
    await prepare();
  }
  const context = utf8($('context').value);
  if (context.length === 0 || context.length > 255) {
    $('refusal-info').textContent =
        'The context string must have 1 to 255 bytes to make a difference.';
    return;
  }
  const m = prepared['ml-dsa65'];
  const e = prepared['ecdsa'];
  const msg = utf8(m.payload);
  const ctxSig = lib.ml_dsa65.sign(msg, m.priv, {context});
  const ctxLocal = lib.ml_dsa65.verify(ctxSig, msg, m.pub, {context});
  const changed = changeOneByte(m.payload);
  const cases = [
    {name: 'ML-DSA-65, empty context, payload as signed', want: true,
     body: m.body},
    {name: 'ML-DSA-65 signed with the context string "' + $('context').value +
         '" (this browser checks it true with that context)',
     want: false, body: bodyFor('ml-dsa65', m.payload, m.pub, ctxSig),
     id: 'context'},
    {name: 'ML-DSA-65, payload changed by one byte after signing: ' + changed,
     want: false, body: bodyFor('ml-dsa65', changed, m.pub, m.sig), id: 'changed-ml-dsa65'},
    {name: 'ECDSA, payload as signed', want: true, body: e.body},
    {name: 'ECDSA, payload changed by one byte after signing: ' + changed,
     want: false, body: bodyFor('ecdsa', changed, e.pub, e.sig), id: 'changed-ecdsa'},
  ];
  const tbody = document.querySelector('#refusal-table tbody');
  tbody.replaceChildren();
  let allAsExpected = true;
  for (const c of cases) {
    const answer = await postVerify(c.body);
    const got = answer.json && typeof answer.json.valid === 'boolean' ?
        answer.json.valid : null;
    const ok = got === c.want;
    allAsExpected = allAsExpected && ok;
    const tr = document.createElement('tr');
    if (c.id) {
      tr.dataset.case = c.id;
    }
    for (const text of [c.name, c.want ? 'valid' : 'invalid',
                        describeVerdict(answer), ok ? 'yes' : 'NO']) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    tr.dataset.valid = String(got);
    tbody.appendChild(tr);
  }
  $('refusal-info').textContent = 'Local check of the context signature ' +
      'with its context: ' + (ctxLocal ? 'valid' : 'invalid') + '. ' +
      (allAsExpected ? 'Every answer as expected.' :
                       'Some answers were not as expected.');
}

function guard(button, fn) {
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await fn();
    } finally {
      button.disabled = false;
    }
  });
}

async function main() {
  const loaded = await loadSigning();
  if (!loaded.lib) {
    showUnavailable($('unavailable'), loaded.reason);
    for (const id of ['prepare', 'run', 'refusals']) {
      $(id).disabled = true;
    }
    document.body.dataset.ready = 'unavailable';
    return;
  }
  lib = loaded.lib;
  $('payload').addEventListener('input', () => {
    prepared = null;
  });
  guard($('prepare'), prepare);
  guard($('run'), run);
  guard($('refusals'), refusals);
  document.body.dataset.ready = 'signing';
}

main();
