// A bounded load of mixed requests with every answer checked byte for byte:
// health, valid and tampered signatures of both kinds, a malformed body and
// a static file. Node built-ins only.
//
//   node deploy/load.mjs --url http://127.0.0.1:PORT --web DIR --data DIR
//                        [--count N] [--conns C] [--mark N FILE]
//
// --mark creates FILE once N answers are in, so a caller can act mid-load.
// Prints one JSON line of figures; the exit status is 1 if any answer was
// wrong or missing.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

function parseArgs(argv) {
  const opts = { count: 3000, conns: 16 };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--mark') {
      opts.markAt = Number(argv[++i]);
      opts.markFile = argv[++i];
    } else if (['--url', '--web', '--data', '--count', '--conns'].includes(arg)) {
      const value = argv[++i];
      opts[arg.slice(2)] = ['--count', '--conns'].includes(arg) ? Number(value)
                                                               : value;
    } else {
      throw new Error(`unknown argument ${arg}`);
    }
  }
  for (const need of ['url', 'web', 'data']) {
    if (opts[need] === undefined) {
      throw new Error(`--${need} is required`);
    }
  }
  return opts;
}

function verdict(valid, message, type) {
  return `{\n  "valid": ${valid},\n  "message": "${message}",\n` +
         `  "signatureType": "${type}"\n}\n`;
}

// One more blank inside the payload object: the bytes differ, so the
// signature no longer fits them.
function tamper(body) {
  const out = body.replace('"payload":{', '"payload":{ ');
  if (out === body) {
    throw new Error('fixture has no object payload to tamper with');
  }
  return out;
}

function makeCases(opts) {
  const ecdsa = fs.readFileSync(path.join(opts.data, 'ecdsa_request.json'),
                                'utf8').trim();
  const mldsa = fs.readFileSync(path.join(opts.data, 'mldsa65_request.json'),
                                'utf8').trim();
  const page = fs.readFileSync(path.join(opts.web, 'test-client.html'));
  const health = '{\n  "service": "orvanta",\n  "status": "healthy",\n' +
                 '  "supported_algorithms": [\n    "ecdsa",\n' +
                 '    "ml-dsa65"\n  ]\n}\n';
  const post = (body) => ({ method: 'POST', path: '/api/verify', body });
  return [
    { name: 'health', method: 'GET', path: '/api/health', status: 200,
      want: Buffer.from(health) },
    { name: 'ecdsa_valid', ...post(ecdsa), status: 200,
      want: Buffer.from(verdict(true, 'Signature is valid', 'ecdsa')) },
    { name: 'ecdsa_invalid', ...post(tamper(ecdsa)), status: 200,
      want: Buffer.from(verdict(false, 'Signature is invalid', 'ecdsa')) },
    { name: 'mldsa_valid', ...post(mldsa), status: 200,
      want: Buffer.from(verdict(true, 'Signature is valid', 'ml-dsa65')) },
    { name: 'mldsa_invalid', ...post(tamper(mldsa)), status: 200,
      want: Buffer.from(verdict(false, 'Signature is invalid', 'ml-dsa65')) },
    { name: 'malformed', ...post('{"signedMessage":'), status: 400,
      want: Buffer.from('{\n  "error": "invalid request",\n' +
                        '  "message": "unexpected EOF"\n}\n') },
    { name: 'static', method: 'GET', path: '/test-client.html', status: 200,
      want: page },
  ];
}

function send(agent, url, c) {
  return new Promise((resolve) => {
    const req = http.request(url + c.path, {
      agent,
      method: c.method,
      headers: c.body === undefined ? {} : {
        'Content-Type': 'application/json',
        'Content-Length': Buffer.byteLength(c.body),
      },
      timeout: 20000,
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        if (res.statusCode !== c.status) {
          resolve(`status ${res.statusCode}, want ${c.status}: ` +
                  body.toString('utf8', 0, 200));
        } else if (!body.equals(c.want)) {
          resolve(`body differs: ${body.toString('utf8', 0, 200)}`);
        } else {
          resolve(null);
        }
      });
      res.on('error', (e) => resolve(`response: ${e.message}`));
    });
    req.on('timeout', () => req.destroy(new Error('no answer in 20 s')));
    req.on('error', (e) => resolve(`request: ${e.message}`));
    req.end(c.body);
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const cases = makeCases(opts);
  const agent = new http.Agent({ keepAlive: true, maxSockets: opts.conns });
  const byCase = Object.fromEntries(cases.map((c) => [c.name, 0]));
  const failures = [];
  let next = 0;
  let done = 0;
  const started = process.hrtime.bigint();
  async function worker() {
    while (next < opts.count) {
      const c = cases[next++ % cases.length];
      const problem = await send(agent, opts.url, c);
      done++;
      if (problem === null) {
        byCase[c.name]++;
      } else {
        failures.push(`${c.name}: ${problem}`);
      }
      if (opts.markFile !== undefined && done === opts.markAt) {
        fs.writeFileSync(opts.markFile, `${done}\n`);
      }
    }
  }
  await Promise.all(Array.from({ length: opts.conns }, worker));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  agent.destroy();
  const ok = Object.values(byCase).reduce((a, b) => a + b, 0);
  process.stdout.write(JSON.stringify({
    sent: done, ok, failed: failures.length, seconds: +seconds.toFixed(2),
    perSecond: Math.round(done / seconds), byCase,
    firstFailures: failures.slice(0, 5),
  }) + '\n');
  process.exitCode = failures.length === 0 && ok === opts.count ? 0 : 1;
}

main().catch((e) => {
  process.stderr.write(`load: ${e.message}\n`);
  process.exit(2);
});
