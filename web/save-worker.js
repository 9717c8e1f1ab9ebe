// The page's download helper. A drop in the stream form is opened in the page
// a segment at a time; where the browser cannot write a file for the page
// itself, the page hands the opened bytes to this worker, which serves them
// as an ordinary download at /save-worker/<token>, so that nothing larger
// than a few segments is ever held. The worker never sees a key or a sealed
// byte: only file bytes that the page has already verified.
'use strict';

// How many chunks (of one segment each) the download may hold queued before
// the worker asks the page for more.
const kQueuedChunks = 8;

// token -> {port, answer}: downloads the page announced and whose request has
// not come yet, or whose reply waits for the file's name.
const waiting = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// The page announces a download with a port of its own for the bytes.
self.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || m.type !== 'announce' || typeof m.token !== 'string' || !event.ports[0]) return;
  waiting.set(m.token, { port: event.ports[0] });
  event.ports[0].postMessage({ type: 'ready' });
});

// "No Content" answers a navigation without leaving the page it came from.
function noContent() { return new Response(null, { status: 204, headers: { 'Cache-Control': 'no-store' } }); }

// A file name as the filename* parameter of a Content-Disposition (RFC 8187).
function dispositionName(name) {
  return encodeURIComponent(name).replace(/['()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function reply(entry) {
  const port = entry.port;
  return new Promise((resolve) => {
    let controller = null;
    let more = null;  // resolves the pending pull when the next message comes
    const stream = new ReadableStream({
      start(c) { controller = c; },
      pull() {
        port.postMessage({ type: 'pull' });
        return new Promise((r) => { more = r; });
      },
      cancel() { port.postMessage({ type: 'cancelled' }); },
    }, new CountQueuingStrategy({ highWaterMark: kQueuedChunks }));
    const wake = () => { if (more) { const r = more; more = null; r(); } };
    port.onmessage = (event) => {
      const m = event.data;
      if (m.type === 'start') {
        resolve(new Response(stream, {
          headers: {
            'Content-Type': 'application/octet-stream',
            'Content-Disposition': "attachment; filename*=UTF-8''" + dispositionName(m.name),
            'Content-Length': String(m.size),
            'X-Content-Type-Options': 'nosniff',
            'Cache-Control': 'no-store',
          },
        }));
      } else if (m.type === 'data') {
        controller.enqueue(new Uint8Array(m.bytes));
        wake();
      } else if (m.type === 'end') {
        controller.close();
        wake();
        port.close();
      } else if (m.type === 'abort') {
        // Before the start there is no download yet, and the page stays.
        resolve(noContent());
        try { controller.error(new Error('the drop did not open')); } catch (e) { /* already closed */ }
        wake();
        port.close();
      }
    };
    port.postMessage({ type: 'requested' });
  });
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith('/save-worker/')) return;
  const token = url.pathname.slice('/save-worker/'.length);
  const entry = waiting.get(token);
  waiting.delete(token);
  if (!entry) {
    event.respondWith(noContent());
    return;
  }
  event.respondWith(reply(entry));
});
