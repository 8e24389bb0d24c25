// A small promise-based WebSocket client over the `ws` package for the relay's
// room protocol: text control messages and binary payloads.
import WebSocket from 'ws';
import { serverName } from './proxies.mjs';

/**
 * Opens a socket to `${base}/ws?room=...` (TLS certificate not checked: the
 * tests make their own) and queues what arrives. `wsPath` spells the
 * endpoint's path another way when a test needs it.
 */
export function openRoom(base, room, wsPath = '/ws') {
  const ws = new WebSocket(`${base}${wsPath}?room=${encodeURIComponent(room)}`, {
    rejectUnauthorized: false,
    servername: serverName,
    headers: { Host: serverName },
  });
  ws.binaryType = 'nodebuffer';
  const queue = [];
  const waiters = [];
  let closed = false;
  const deliver = (item) => {
    const w = waiters.shift();
    if (w) w(item);
    else queue.push(item);
  };
  ws.on('message', (data, isBinary) => deliver({ data, isBinary }));
  ws.on('close', () => {
    closed = true;
    deliver(null);
  });
  ws.on('error', () => {});
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
  return {
    ws,
    opened,
    get closed() {
      return closed;
    },
    /** The next message ({data, isBinary}) or null when the socket closed. */
    next(ms = 10000) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no message in time')), ms);
        waiters.push((item) => {
          clearTimeout(timer);
          resolve(item);
        });
      });
    },
    send(buf) {
      ws.send(buf, { binary: true });
    },
    close() {
      ws.close();
    },
  };
}

export const pairedServer = '{"type":"paired","role":"server"}';
export const pairedClient = '{"type":"paired","role":"client"}';

/**
 * Pairs two sockets in one room and returns them by the role the relay gave
 * each. The first to open normally waits and becomes the server, but through
 * a proxy the two upgrades may reach the hub in either order.
 */
export async function pair(base, room) {
  const first = openRoom(base, room);
  await first.opened;
  const second = openRoom(base, room);
  await second.opened;
  const a = await first.next();
  const b = await second.next();
  const texts = [a, b].map((m) => (m && !m.isBinary ? m.data.toString() : String(m?.data)));
  if (texts[0] === pairedServer && texts[1] === pairedClient) return { server: first, client: second };
  if (texts[0] === pairedClient && texts[1] === pairedServer) return { server: second, client: first };
  throw new Error(`unexpected control messages: ${texts.join(' / ')}`);
}
