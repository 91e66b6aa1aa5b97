// A small stand-in for kovo-web: serves web/ with the panel's headers and
// answers the API from answers a test scripts.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

const kHeaders = {
  'Content-Security-Policy': "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
};

function contentType(name) {
  if (name.endsWith('.css')) return 'text/css; charset=utf-8';
  if (name.endsWith('.js')) return 'text/javascript; charset=utf-8';
  if (name.endsWith('.svg')) return 'image/svg+xml';
  return 'text/html; charset=utf-8';
}

// answers: "METHOD /path" -> JSON value, or a function (request) -> JSON value
// or { status, json } or { status, body, type }.
export async function startFixture() {
  const answers = new Map();
  const requests = [];
  const streams = new Set();

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fixture');
    // Big uploads are counted, not kept.
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size <= 1024 * 1024) chunks.push(chunk);
    }
    const raw = size <= 1024 * 1024 ? Buffer.concat(chunks) : null;
    const record = {
      method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
      headers: req.headers, raw, size, body: null,
    };
    if ((req.headers['content-type'] || '').startsWith('application/json') && raw && raw.length) {
      try { record.body = JSON.parse(raw.toString('utf8')); } catch { record.body = undefined; }
    }
    requests.push(record);

    const isStatic = url.pathname.startsWith('/static/');
    const headers = { ...kHeaders };
    if (!isStatic) headers['Cache-Control'] = 'no-store';

    let file = null;
    if (isStatic) file = url.pathname.slice('/static/'.length);
    else if (url.pathname === '/') file = 'index.html';
    else if (url.pathname === '/login') file = 'login.html';
    if (file !== null) {
      try {
        if (file.includes('/') || file.startsWith('.')) throw new Error('bad name');
        const body = await readFile(path.join(webDir, file));
        res.writeHead(200, { ...headers, 'Content-Type': contentType(file) });
        res.end(body);
      } catch {
        res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
        res.end('Not found');
      }
      return;
    }

    if (url.pathname === '/api/live' && !answers.has('GET /api/live')) {
      res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      const stream = { res, query: record.query };
      streams.add(stream);
      res.on('close', () => streams.delete(stream));
      return;
    }

    const key = `${req.method} ${url.pathname}`;
    if (!answers.has(key)) {
      res.writeHead(404, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: 'not found' }));
      return;
    }
    let answer = answers.get(key);
    if (typeof answer === 'function') answer = await answer(record);
    const full = answer && typeof answer === 'object' && 'status' in answer ? answer : { status: 200, json: answer };
    if ('json' in full) {
      res.writeHead(full.status, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(full.json));
    } else {
      res.writeHead(full.status, { ...headers, 'Content-Type': full.type || 'text/plain' });
      res.end(full.body || '');
    }
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    requests,
    answer(key, value) { answers.set(key, value); },
    forget(key) { answers.delete(key); },
    // Requests of one method and path, in order.
    sent(method, pathname) { return requests.filter((r) => r.method === method && r.path === pathname); },
    // Sends one event to every open live stream.
    push(event, data) {
      for (const s of streams) s.res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    },
    // Ends the open live streams (the browser reconnects by itself).
    dropStreams() {
      for (const s of streams) s.res.destroy();
      streams.clear();
    },
    streamCount() { return streams.size; },
    streamQueries() { return [...streams].map((s) => s.query); },
    async close() {
      for (const s of streams) s.res.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
