// Browser tests of the two pages in web/: Debian's Chromium, driven headless
// by playwright-core, against build/orvanta started on a free loopback port
// in a temporary directory that holds a copy of web/.
import assert from 'node:assert/strict';
import {execFile, spawn} from 'node:child_process';
import {cp, mkdir, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';

import {chromium} from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const shots = path.join(root, 'build', 'browser');
const UNAVAILABLE = 'npm ci failed (is the npm registry reachable?), so the ' +
    'signing libraries were not bundled';

let tmp;
let server;
let serverLog = '';
let base;
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForHealth(url) {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(url + '/api/health');
      if (r.ok) {
        return;
      }
    } catch (_) {
      // Not listening yet.
    }
    if (server.exitCode !== null) {
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('service did not come up; its log:\n' + serverLog);
}

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'orvanta-browser-'));
  const site = path.join(tmp, 'web');
  await cp(path.join(root, 'web'), site, {recursive: true});
  // A copy of the pages without the bundle, as the set-up leaves them when
  // npm cannot reach its registry.
  const bare = path.join(site, 'nobundle');
  await mkdir(path.join(bare, 'vendor'), {recursive: true});
  for (const f of ['test-client.html', 'velmora-pq-demo-browser.html', 'js', 'css']) {
    await cp(path.join(root, 'web', f), path.join(bare, f), {recursive: true});
  }
  await writeFile(path.join(bare, 'vendor', 'unavailable.txt'), UNAVAILABLE + '\n');

  const port = await freePort();
  base = 'http://127.0.0.1:' + port;
  server = spawn(path.join(root, 'build', 'orvanta'), [], {
    cwd: site,
    env: {...process.env, PORT: String(port)},
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.on('data', (d) => {
    serverLog += d;
  });
  await waitForHealth(base);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update',
           '--disable-sync'],
  });
  await mkdir(shots, {recursive: true});
});

after(async () => {
  if (browser) {
    await browser.close();
  }
  if (server && server.exitCode === null) {
    process.kill(server.pid, 'SIGTERM');
  }
  if (tmp) {
    await rm(tmp, {recursive: true, force: true});
  }
});

// openPage opens path in a fresh context and records every console error,
// page error, failed request and HTTP error answer. allow(problem) may
// excuse the ones a test provokes on purpose.
async function openPage(urlPath, {width = 1100, allow = () => false} = {}) {
  const context = await browser.newContext({viewport: {width, height: 900}});
  const page = await context.newPage();
  const problems = [];
  const note = (p) => {
    if (!allow(p)) {
      problems.push(p);
    }
  };
  page.on('console', (m) => {
    if (m.type() === 'error') {
      note({kind: 'console', text: m.text(), url: m.location().url});
    }
  });
  page.on('pageerror', (e) => note({kind: 'pageerror', text: e.message}));
  page.on('requestfailed', (r) => note({kind: 'requestfailed', url: r.url(),
                                        text: r.failure()?.errorText}));
  page.on('request', (r) => {
    if (!r.url().startsWith(base + '/') && !r.url().startsWith('data:')) {
      note({kind: 'outside', url: r.url()});
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400) {
      note({kind: 'http', url: r.url(), status: r.status()});
    }
  });
  await page.goto(base + urlPath);
  return {page, context, problems};
}

async function closePage({context, problems}) {
  await context.close();
  assert.deepEqual(problems, [], 'console errors or failed requests');
}

async function verdict(page) {
  return {
    kind: (await page.getAttribute('#verdict', 'class')).replace('verdict', '').trim(),
    word: await page.textContent('#verdict-word'),
    message: await page.textContent('#verdict-message'),
    type: await page.textContent('#verdict-type'),
  };
}

// send clicks a button that sends one request, and answers the body that
// went out on the wire.
async function send(page, selector) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/verify')),
    page.waitForResponse((r) => r.url().endsWith('/api/verify')),
    page.click(selector),
  ]);
  await page.waitForFunction(() =>
      document.getElementById('verdict-word').textContent !== 'Sending…');
  return request.postData();
}

// decoded reads key or signature text in the encoding the page was set to.
function decoded(text, encoding) {
  assert.equal(Buffer.from(text, encoding).toString(encoding), text, 'not ' + encoding);
  return Buffer.from(text, encoding);
}

function differingBytes(a, b) {
  assert.equal(a.length, b.length);
  let n = 0;
  for (let i = 0; i < a.length; i++) {
    n += a[i] !== b[i] ? 1 : 0;
  }
  return n;
}

function runCurl(line) {
  return promisify(execFile)('bash', ['-c', line]).then((r) => JSON.parse(r.stdout));
}

describe('test client', () => {
  const cases = [
    {type: 'ecdsa', encoding: 'hex', form: 'compact', shot: 'test-client.png'},
    {type: 'ecdsa', encoding: 'base64', form: 'der'},
    {type: 'ml-dsa65', encoding: 'hex'},
    {type: 'ml-dsa65', encoding: 'base64'},
  ];
  for (const c of cases) {
    test(`${c.type} ${c.encoding} ${c.form || ''}: generate, sign, verify, tamper`, async () => {
      const p = await openPage('/test-client.html');
      const {page} = p;
      await page.waitForSelector('body[data-ready="signing"]');
      await page.selectOption('#type', c.type);
      await page.check('#enc-' + c.encoding);
      if (c.form) {
        await page.selectOption('#sigform', c.form);
      }
      await page.click('#generate');
      await page.click('#sign');
      const payload = await page.inputValue('#payload');
      const sent = await send(page, '#send');
      assert.deepEqual(await verdict(page), {kind: 'valid', word: 'Valid',
        message: 'Signature is valid', type: c.type});
      // The page shows the body it sends, and the payload goes in unchanged.
      assert.equal(sent, await page.inputValue('#body'));
      assert.ok(sent.startsWith('{"signedMessage":{"payload":' + payload + ',"signature":"'));
      // The ML-DSA-65 key goes as base64 in either setting.
      const keyEnc = c.type === 'ml-dsa65' ? 'base64' : c.encoding;
      const sig = await page.inputValue('#sig');
      const key = await page.inputValue('#key');
      const wantSigBytes = c.type === 'ml-dsa65' ? 3309 : c.form === 'der' ? null : 64;
      if (wantSigBytes) {
        assert.equal(decoded(sig, c.encoding).length, wantSigBytes);
      }
      assert.equal(decoded(key, keyEnc).length, c.type === 'ml-dsa65' ? 1952 : 33);
      // The curl line makes the same request.
      const viaCurl = await runCurl(await page.inputValue('#curl'));
      assert.equal(viaCurl.valid, true);
      assert.equal(viaCurl.message, 'Signature is valid');
      // The switch writes the same bytes in the other encoding, and they
      // still verify.
      const other = c.encoding === 'hex' ? 'base64' : 'hex';
      await page.check('#enc-' + other);
      const sigOther = await page.inputValue('#sig');
      assert.ok(decoded(sigOther, other).equals(decoded(sig, c.encoding)));
      await send(page, '#send');
      assert.equal((await verdict(page)).message, 'Signature is valid');
      await page.check('#enc-' + c.encoding);
      assert.equal(await page.inputValue('#sig'), sig);
      if (c.shot) {
        await page.screenshot({path: path.join(shots, c.shot), fullPage: true});
      }

      // One payload byte changed: checked and false.
      await send(page, '#tamper-payload');
      const tampered = await page.inputValue('#payload');
      assert.equal(tampered.length, payload.length);
      assert.equal(differingBytes(Buffer.from(tampered), Buffer.from(payload)), 1);
      assert.deepEqual(await verdict(page), {kind: 'invalid', word: 'Invalid',
        message: 'Signature is invalid', type: c.type});

      // One key byte changed: false, or the key error of the service.
      await page.click('#sign');
      await send(page, '#send');
      assert.equal((await verdict(page)).kind, 'valid');
      const keyBefore = decoded(await page.inputValue('#key'), keyEnc);
      await send(page, '#tamper-key');
      assert.equal(differingBytes(keyBefore, decoded(await page.inputValue('#key'), keyEnc)), 1);
      let v = await verdict(page);
      if (c.type === 'ecdsa' && v.kind === 'error') {
        assert.equal(v.message, 'failed to parse public key: invalid public key format: invalid square root');
      } else {
        assert.deepEqual(v, {kind: 'invalid', word: 'Invalid',
          message: 'Signature is invalid', type: c.type});
      }

      // One signature byte changed: false.
      await page.click('#sign');
      await send(page, '#send');
      assert.equal((await verdict(page)).kind, 'valid');
      const sigBefore = decoded(await page.inputValue('#sig'), c.encoding);
      await send(page, '#tamper-sig');
      assert.equal(differingBytes(sigBefore, decoded(await page.inputValue('#sig'), c.encoding)), 1);
      v = await verdict(page);
      assert.deepEqual(v, {kind: 'invalid', word: 'Invalid',
        message: 'Signature is invalid', type: c.type});
      await closePage(p);
    });
  }

  test('keys and signatures pasted from the request fixtures verify', async () => {
    const p = await openPage('/test-client.html');
    const {page} = p;
    for (const name of ['ecdsa_request.json', 'mldsa65_request.json']) {
      const text = (await readFile(path.join(root, 'tests', 'data', name), 'utf8')).trim();
      const msg = JSON.parse(text).signedMessage;
      const raw = text.slice('{"signedMessage":{"payload":'.length,
                             text.indexOf(',"signature":"'));
      await page.selectOption('#type', msg.signatureType);
      await page.fill('#payload', raw);
      await page.fill('#key', msg.publicKey);
      await page.fill('#sig', msg.signature);
      const sent = await send(page, '#send');
      assert.equal(sent, text, name + ': body as in the fixture');
      assert.deepEqual(await verdict(page), {kind: 'valid', word: 'Valid',
        message: 'Signature is valid', type: msg.signatureType});
    }
    await closePage(p);
  });

  test('a payload that is not JSON shows the 400 answer in the service\'s words', async () => {
    const verify400 = (x) => (x.kind === 'http' && x.status === 400 && x.url.endsWith('/api/verify')) ||
        (x.kind === 'console' && /status of 400/.test(x.text) && x.url.endsWith('/api/verify'));
    const p = await openPage('/test-client.html', {allow: verify400});
    const {page} = p;
    await page.waitForSelector('body[data-ready="signing"]');
    await page.fill('#payload', '{"amount": 12,}');
    await page.click('#sign');
    assert.match(await page.textContent('#payload-info'), /not valid JSON/);
    const sent = await send(page, '#send');
    const direct = await fetch(base + '/api/verify', {method: 'POST', body: sent});
    assert.equal(direct.status, 400);
    const want = await direct.json();
    assert.equal(want.message, 'invalid character \'}\' looking for beginning of object key string');
    assert.deepEqual(await verdict(page), {kind: 'error', word: 'Error: HTTP 400 invalid request',
      message: want.message, type: '–'});
    await closePage(p);
  });

  test('a network failure is shown as such', async () => {
    const refused = (x) => (x.kind === 'requestfailed' && x.url.endsWith('/api/verify')) ||
        (x.kind === 'console' && /ERR_CONNECTION_REFUSED/.test(x.text));
    const p = await openPage('/test-client.html', {allow: refused});
    const {page} = p;
    await page.waitForSelector('body[data-ready="signing"]');
    await page.route('**/api/verify', (route) => route.abort('connectionrefused'));
    await page.click('#sign');
    await page.click('#send');
    await page.waitForFunction(() =>
        document.getElementById('verdict').classList.contains('error'));
    const v = await verdict(page);
    assert.equal(v.word, 'Error: network failure');
    assert.match(v.message, /^The request did not reach the service: /);
    await closePage(p);
  });
});

describe('post-quantum demo', () => {
  test('a run of 100 verifications draws its chart; context and changed payload are false', async () => {
    const p = await openPage('/velmora-pq-demo-browser.html');
    const {page} = p;
    await page.waitForSelector('body[data-ready="signing"]');
    assert.equal(await page.inputValue('#count'), '100');
    await page.click('#run');
    await page.waitForSelector('#run-status[data-done]', {timeout: 90000});
    assert.equal(await page.getAttribute('#run-status', 'data-done'), 'all-valid',
                 await page.textContent('#run-status'));
    const sizes = await page.$$eval('#sizes td[data-cell]', (tds) =>
        Object.fromEntries(tds.map((td) => [td.dataset.cell, td.textContent])));
    assert.equal(sizes['pub-ecdsa'], '33');
    assert.equal(sizes['pub-ml-dsa65'], '1952');
    assert.equal(sizes['sig-ecdsa'], '64');
    assert.equal(sizes['sig-ml-dsa65'], '3309');
    assert.match(sizes['verdict-ecdsa'], /^Valid \(Signature is valid\)$/);
    assert.match(sizes['verdict-ml-dsa65'], /^Valid \(Signature is valid\)$/);
    for (const t of ['ecdsa', 'ml-dsa65']) {
      assert.match(sizes['keygen-' + t], /^\d+\.\d\d$/, 'keygen-' + t);
      assert.match(sizes['sign-' + t], /^\d+\.\d\d$/, 'sign-' + t);
      assert.match(sizes['rt-' + t], /^\d+\.\d$/, 'rt-' + t);
    }
    const rows = await page.$$eval('#run-table tbody tr', (trs) =>
        trs.map((tr) => [...tr.children].slice(0, 3).map((c) => c.textContent)));
    assert.deepEqual(rows, [['ECDSA', '100', '100'], ['ML-DSA-65', '100', '100']]);
    for (const t of ['ecdsa', 'ml-dsa65']) {
      const points = await page.getAttribute(`#chart-area polyline[data-series="${t}"]`, 'points');
      assert.equal(points.trim().split(/\s+/).length, 100, t + ' line');
      assert.equal(await page.$$eval(`#chart-area g[data-markers="${t}"] > *`, (m) => m.length),
                   100, t + ' markers');
    }

    await page.click('#refusals');
    await page.waitForSelector('#refusal-table tbody tr:nth-child(5)');
    await page.waitForFunction(() => document.getElementById('refusal-info').textContent !== '');
    const answers = await page.$$eval('#refusal-table tbody tr', (trs) =>
        trs.map((tr) => [tr.dataset.case || '', tr.dataset.valid, tr.children[2].textContent,
                         tr.children[3].textContent]));
    assert.deepEqual(answers, [
      ['', 'true', 'Valid (Signature is valid)', 'yes'],
      ['context', 'false', 'Invalid (Signature is invalid)', 'yes'],
      ['changed-ml-dsa65', 'false', 'Invalid (Signature is invalid)', 'yes'],
      ['', 'true', 'Valid (Signature is valid)', 'yes'],
      ['changed-ecdsa', 'false', 'Invalid (Signature is invalid)', 'yes'],
    ]);
    assert.match(await page.textContent('#refusal-info'),
                 /with its context: valid\. Every answer as expected\./);
    await page.screenshot({path: path.join(shots, 'pq-demo.png'), fullPage: true});
    await closePage(p);
  });
});

describe('both pages', () => {
  const pages = ['/test-client.html', '/velmora-pq-demo-browser.html'];

  test('at 375 px nothing scrolls sideways, and every control has a label', async () => {
    for (const url of pages) {
      const p = await openPage(url, {width: 375});
      const {page} = p;
      await page.waitForSelector('body[data-ready="signing"]');
      if (url === '/test-client.html') {
        await page.selectOption('#type', 'ml-dsa65');
        await page.click('#sign');
        await send(page, '#send');
        assert.equal((await verdict(page)).kind, 'valid');
        await page.screenshot({path: path.join(shots, 'test-client-375.png'), fullPage: true});
      } else {
        await page.fill('#count', '3');
        await page.click('#run');
        await page.waitForSelector('#run-status[data-done]');
      }
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 375, url + ' is ' + width + ' px wide');
      const unlabelled = await page.$$eval('input, select, textarea, button, progress', (els) =>
          els.filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') &&
                            !(e.tagName === 'BUTTON' && e.textContent.trim()))
              .map((e) => e.id || e.outerHTML));
      assert.deepEqual(unlabelled, [], url);
      await closePage(p);
    }
  });

  test('the test client works from the keyboard alone', async () => {
    const p = await openPage('/test-client.html');
    const {page} = p;
    await page.waitForSelector('body[data-ready="signing"]');
    const focusOn = async (id) => {
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate(() => document.activeElement.id) === id) {
          return;
        }
      }
      assert.fail('Tab never reached #' + id);
    };
    await focusOn('type');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.inputValue('#type'), 'ml-dsa65');
    await focusOn('generate');
    await page.keyboard.press('Enter');
    await focusOn('sign');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'send');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() =>
        document.getElementById('verdict').classList.contains('valid'));
    assert.equal(await page.textContent('#verdict-message'), 'Signature is valid');
    await closePage(p);
  });

  test('without the bundle both pages say why signing is unavailable; pasting still works', async () => {
    // The failed import of the bundle is the point of this test.
    const missingBundle = (x) => x.url && x.url.endsWith('/nobundle/vendor/noble.js') &&
        (x.kind === 'http' || x.kind === 'requestfailed' ||
         (x.kind === 'console' && /status of 404/.test(x.text)));
    for (const url of pages) {
      const p = await openPage('/nobundle' + url, {allow: missingBundle});
      const {page} = p;
      await page.waitForSelector('body[data-ready]');
      assert.ok(await page.isVisible('#unavailable'));
      assert.equal(await page.textContent('#unavailable [data-reason]'), UNAVAILABLE);
      assert.match(await page.textContent('#unavailable'), /In-browser signing is unavailable/);
      if (url === '/test-client.html') {
        assert.ok(await page.isDisabled('#generate'));
        assert.ok(await page.isDisabled('#sign'));
        const text = (await readFile(path.join(root, 'tests', 'data', 'ecdsa_request.json'), 'utf8')).trim();
        const msg = JSON.parse(text).signedMessage;
        await page.fill('#payload', text.slice('{"signedMessage":{"payload":'.length,
                                                text.indexOf(',"signature":"')));
        await page.fill('#key', msg.publicKey);
        await page.fill('#sig', msg.signature);
        await send(page, '#send');
        assert.equal((await verdict(page)).message, 'Signature is valid');
        await page.screenshot({path: path.join(shots, 'test-client-unavailable.png'), fullPage: true});
      } else {
        assert.ok(await page.isDisabled('#run'));
      }
      await closePage(p);
    }
  });
});
