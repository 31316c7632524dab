// bench/peer/server.mjs: the Node peer that bench/run measures the server
// against. POST /api/verify and GET /api/health answered as the server
// answers them, on node:http with one node:cluster worker per core.
//
//   PORT=N WORKERS=N READY_FILE=path node bench/peer/server.mjs
//
// PORT: the port on 127.0.0.1 (default 3000). WORKERS: the number of workers
// (default: the cores this process may run on). READY_FILE: written by the
// primary once every worker listens. SIGTERM to the primary stops them all.

import cluster from 'node:cluster';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';

import { readRequest } from './request.mjs';
import { VerifySignedMessage } from './verify.mjs';

const kPort = Number(process.env.PORT || 3000);
const kWorkers = Number(process.env.WORKERS || os.availableParallelism());
// A bound on the body the peer holds in memory.
const kMaxBody = 1 << 20;

const kCors = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization',
};

// sendJSON writes `data` indented by two spaces with HTML-safe escapes and
// one final line feed.
function sendJSON(res, status, data) {
  const body = JSON.stringify(data, null, 2).replace(
      /[<>&\u2028\u2029]/g,
      (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '\n';
  res.writeHead(status, {
    ...kCors,
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

function sendError(res, status, error, message) {
  sendJSON(res, status, { error, message });
}

function verifySignature(res, body) {
  const { msg, error } = readRequest(body);
  if (error !== undefined) {
    sendError(res, 400, 'invalid request', error);
    return;
  }
  const verdict = VerifySignedMessage(msg);
  const message = verdict.error ??
      (verdict.valid ? 'Signature is valid' : 'Signature is invalid');
  sendJSON(res, 200, { valid: verdict.valid, message,
                       signatureType: msg.signatureType });
}

function handle(req, res) {
  if (req.method === 'OPTIONS') {
    res.writeHead(200, { ...kCors, 'Content-Length': 0 });
    res.end();
    return;
  }
  if (req.method === 'GET' && req.url === '/api/health') {
    sendJSON(res, 200, { service: 'orvanta', status: 'healthy',
                         supported_algorithms: ['ecdsa', 'ml-dsa65'] });
    return;
  }
  if (req.method !== 'POST' || req.url !== '/api/verify') {
    res.writeHead(404, { ...kCors, 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
    return;
  }
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > kMaxBody) {
      sendError(res, 413, 'request too large', 'request body too large');
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    if (size <= kMaxBody) {
      verifySignature(res, chunks.length === 1 ? chunks[0]
                                               : Buffer.concat(chunks));
    }
  });
}

if (cluster.isPrimary) {
  let listening = 0;
  let stopping = false;
  cluster.on('listening', () => {
    if (++listening === kWorkers && process.env.READY_FILE) {
      fs.writeFileSync(process.env.READY_FILE, `${kWorkers}\n`);
    }
  });
  cluster.on('exit', (worker, code, signal) => {
    if (!stopping) {
      console.error(`peer: worker ${worker.process.pid} ended (${signal || code})`);
      process.exit(1);
    }
    if (Object.keys(cluster.workers).length === 0) {
      process.exit(0);
    }
  });
  process.on('SIGTERM', () => {
    stopping = true;
    for (const w of Object.values(cluster.workers)) {
      w.process.kill('SIGTERM');
    }
  });
  for (let i = 0; i < kWorkers; i++) {
    cluster.fork();
  }
} else {
  http.createServer({ keepAliveTimeout: 60000 }, handle)
      .listen(kPort, '127.0.0.1');
}
