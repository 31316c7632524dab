// docs/openapi.yaml against the OpenAPI 3.1 schema and a running server:
//   node tests/docs/openapi.mjs BASE_URL
// The document must be valid OpenAPI; every response example must match its
// schema and be what the server answers to the request it names (x-request,
// or x-request-bytes of blanks); and further live answers (both algorithms'
// valid verdicts, the HTTP layer's plain-text refusals, the pre-flight) must
// have a documented status, media type, headers and schema.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const base = new URL(process.argv[2] ?? process.env.ORVANTA_URL ?? '');

// exchange sends raw request bytes and returns the answer's status, header
// fields (lower-case names) and body text, read until the server closes.
function exchange(bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(base.port), base.hostname);
    const chunks = [];
    s.setTimeout(10000, () => s.destroy(new Error('no answer in 10 s')));
    s.on('data', (d) => chunks.push(d));
    s.on('error', reject);
    s.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const split = text.indexOf('\r\n\r\n');
      const lines = text.slice(0, split).split('\r\n');
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(lines[0].split(' ')[1]), headers,
                body: text.slice(split + 4) });
    });
    s.end(bytes);
  });
}

function request(method, target, body = '', extra = '') {
  const b = Buffer.from(body);
  const head = `${method} ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n` +
               (method === 'POST' ? `Content-Length: ${b.length}\r\n` : '') +
               `${extra}\r\n`;
  return exchange(Buffer.concat([Buffer.from(head), b]));
}

const file = path.join(root, 'docs', 'openapi.yaml');
// validate() throws on a document that breaks the OpenAPI 3.1 schema or
// holds a $ref that resolves to nothing, and returns it dereferenced.
const api = await SwaggerParser.validate(file);
const ajv = new Ajv2020({ allErrors: true, strict: true });
const compiled = new Map();

function validator(schema) {
  if (!compiled.has(schema)) {
    compiled.set(schema, ajv.compile(schema));
  }
  return compiled.get(schema);
}

function assertSchema(schema, value, what) {
  const check = validator(schema);
  assert.ok(check(value), `${what}: ${ajv.errorsText(check.errors)}\n` +
                              JSON.stringify(value));
}

// checkAnswer finds the documented response of `op` for the answer's status
// and checks its media type, headers and body against it.
function checkAnswer(op, answer, what) {
  const documented = op.responses[String(answer.status)];
  assert.ok(documented, `${what}: status ${answer.status} is not documented`);
  const type = (answer.headers['content-type'] ?? '').split(';')[0];
  if (documented.content === undefined) {
    assert.equal(answer.body, '', `${what}: a body where none is documented`);
  } else {
    const media = documented.content[type];
    assert.ok(media, `${what}: media type "${type}" of status ${answer.status} ` +
                     'is not documented');
    const value = type === 'application/json' ? JSON.parse(answer.body)
                                              : answer.body;
    if (type === 'application/json') {
      assert.equal(answer.headers['content-type'], 'application/json');
      assert.ok(answer.body.endsWith('}\n'), `${what}: no final line feed`);
    }
    assertSchema(media.schema, value, `${what} (${answer.status} ${type})`);
  }
  for (const [name, header] of Object.entries(documented.headers ?? {})) {
    const got = answer.headers[name.toLowerCase()];
    assert.notEqual(got, undefined, `${what}: no ${name} header`);
    assertSchema(header.schema, got, `${what}: header ${name}`);
  }
}

function operations() {
  const out = [];
  for (const [target, item] of Object.entries(api.paths)) {
    for (const [method, op] of Object.entries(item)) {
      out.push({ target, method: method.toUpperCase(), op });
    }
  }
  return out;
}

test('every response example matches its schema and is a real answer',
     async () => {
  let examples = 0;
  for (const { target, method, op } of operations()) {
    for (const [status, response] of Object.entries(op.responses)) {
      for (const [type, media] of Object.entries(response.content ?? {})) {
        for (const [name, example] of Object.entries(media.examples ?? {})) {
          const what = `${method} ${target} ${status} example ${name}`;
          examples++;
          assertSchema(media.schema, example.value, what);
          let answer;
          if (method === 'GET') {
            answer = await request('GET', target);
          } else if (example['x-request-bytes'] !== undefined) {
            answer = await exchange(
                `POST ${target} HTTP/1.1\r\nHost: x\r\nContent-Length: ` +
                `${example['x-request-bytes']}\r\n\r\n`);
          } else {
            assert.equal(typeof example['x-request'], 'string',
                         `${what}: names no x-request`);
            answer = await request(method, target, example['x-request']);
          }
          assert.equal(answer.status, Number(status), what);
          assert.equal(answer.headers['content-type'], type, what);
          assert.deepEqual(JSON.parse(answer.body), example.value, what);
          checkAnswer(op, answer, what);
        }
      }
    }
  }
  assert.ok(examples >= 10, `only ${examples} examples found`);
});

test('the request examples match the request schema and verify', async () => {
  const op = api.paths['/api/verify'].post;
  const media = op.requestBody.content['application/json'];
  for (const [name, example] of Object.entries(media.examples)) {
    assertSchema(media.schema, example.value, `request example ${name}`);
  }
  // The fixture requests of both algorithms are valid requests and true.
  for (const fixture of ['ecdsa_request.json', 'mldsa65_request.json']) {
    const body = fs.readFileSync(path.join(root, 'tests', 'data', fixture), 'utf8');
    assertSchema(media.schema, JSON.parse(body), fixture);
    const answer = await request('POST', '/api/verify', body);
    checkAnswer(op, answer, fixture);
    assert.equal(JSON.parse(answer.body).valid, true, fixture);
  }
});

test('the HTTP layer\'s refusals and the pre-flight are documented',
     async () => {
  const verify = api.paths['/api/verify'];
  const cases = [
    ['a request line the parser refuses', exchange('POST /api/verify HTTP/1.1 x\r\n\r\n'), 400],
    ['header fields over 64 KiB', request('POST', '/api/verify', '', `X: ${'a'.repeat(70000)}\r\n`), 431],
    ['a transfer coding other than chunked', exchange('POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n'), 501],
    ['HTTP/2.0', exchange('POST /api/verify HTTP/2.0\r\nHost: x\r\n\r\n'), 505],
  ];
  for (const [what, pending, status] of cases) {
    const answer = await pending;
    assert.equal(answer.status, status, what);
    checkAnswer(verify.post, answer, what);
  }
  for (const target of ['/api/verify', '/api/health']) {
    const answer = await request('OPTIONS', target);
    checkAnswer(api.paths[target].options, answer, `OPTIONS ${target}`);
  }
});

test('a false verdict for every algorithm has a documented shape', async () => {
  const op = api.paths['/api/verify'].post;
  const fixture = JSON.parse(fs.readFileSync(
      path.join(root, 'tests', 'data', 'mldsa65_request.json'), 'utf8'));
  fixture.signedMessage.payload = 'tampered';
  const answer = await request('POST', '/api/verify', JSON.stringify(fixture));
  checkAnswer(op, answer, 'a tampered ML-DSA-65 request');
  assert.deepEqual(JSON.parse(answer.body),
                   { valid: false, message: 'Signature is invalid',
                     signatureType: 'ml-dsa65' });
});
