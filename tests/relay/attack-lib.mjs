// Helpers for driving quillmar-relay the way an attacker would: raw TCP
// sockets on loopback, hand-made WebSocket frames, and the relay's own
// resident memory and descriptors read from /proc.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { startRelay as startRelayWith } from '../browser/lib/harness.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts the relay with extra flags; returns its pid, port, log() and stop() (harness.startRelay). */
export function startRelay(args = [], opts = {}) {
  return startRelayWith({ ...opts, args });
}

/** startRelay for one test: the relay is stopped when the test ends (t: its test context). */
export async function relayFor(t, args = [], opts = {}) {
  const relay = await startRelay(args, opts);
  t.after(() => relay.stop());
  return relay;
}

/** Resident memory of a process in kB. */
export function rssKB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

/** Address space of a process in kB: memory set aside, touched or not. */
export function vmKB(pid) {
  const m = /VmSize:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

/** Open descriptors of a process. */
export function fdCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

/** Polls cond() until it holds or ms pass; returns its last value. */
export async function until(cond, ms = 3000, step = 25) {
  const deadline = Date.now() + ms;
  let v = await cond();
  while (!v && Date.now() < deadline) {
    await sleep(step);
    v = await cond();
  }
  return v;
}

/**
 * A raw TCP connection that collects everything it receives.
 * read(n, ms): resolves with n bytes (or null on end/timeout).
 */
export function rawConnect(port, { localAddress } = {}) {
  const sock = net.connect({ port, host: '127.0.0.1', localAddress });
  sock.setNoDelay(true);
  const conn = {
    sock,
    buf: Buffer.alloc(0),
    ended: false,
    error: null,
    waiters: [],
  };
  const wake = () => {
    for (const w of conn.waiters.splice(0)) w();
  };
  sock.on('data', (d) => {
    conn.buf = Buffer.concat([conn.buf, d]);
    wake();
  });
  sock.on('end', () => {
    conn.ended = true;
    wake();
  });
  sock.on('close', () => {
    conn.ended = true;
    wake();
  });
  sock.on('error', (e) => {
    conn.error = e;
    conn.ended = true;
    wake();
  });
  conn.opened = new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', reject);
  });
  /** Waits until pred(buf) is truthy, the connection ends, or ms pass. */
  conn.waitFor = async (pred, ms = 3000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const v = pred(conn.buf);
      if (v) return v;
      if (conn.ended || Date.now() > deadline) return pred(conn.buf) || null;
      // The timer goes once data comes, so a finished test file does not
      // sit out every deadline it armed before it can exit.
      await new Promise((resolve) => {
        const timer = setTimeout(done, Math.max(1, deadline - Date.now()));
        function done() {
          clearTimeout(timer);
          resolve();
        }
        conn.waiters.push(done);
      });
    }
  };
  /** Resolves true once the peer has closed (or ms pass: false). */
  conn.closed = async (ms = 3000) => {
    await conn.waitFor(() => conn.ended, ms);
    return conn.ended;
  };
  conn.write = (b) =>
    new Promise((resolve) => {
      if (sock.destroyed) return resolve(false);
      sock.write(b, (err) => resolve(!err));
    });
  conn.destroy = () => sock.destroy();
  return conn;
}

/** The HTTP response head and body once complete (Content-Length or close). */
export async function readResponse(conn, ms = 3000) {
  const got = await conn.waitFor((b) => {
    const end = b.indexOf('\r\n\r\n');
    if (end < 0) return null;
    const head = b.subarray(0, end).toString('latin1');
    const status = Number(head.split(' ')[1]);
    const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    if (m && b.length < end + 4 + Number(m[1])) return null;
    // 101: what follows is the new protocol's; no length: the body ends with the connection.
    if (!m && status !== 101 && !conn.ended) return null;
    const len = m ? Number(m[1]) : status === 101 ? 0 : b.length - end - 4;
    return { head, status, body: b.subarray(end + 4, end + 4 + len) };
  }, ms);
  if (got) conn.buf = conn.buf.subarray(got.head.length + 4 + got.body.length);
  return got;
}

/** The value of a response header (first occurrence), or undefined. */
export function header(resp, name) {
  for (const line of resp.head.split('\r\n').slice(1)) {
    const i = line.indexOf(':');
    if (line.slice(0, i).toLowerCase() === name.toLowerCase()) return line.slice(i + 1).trim();
  }
  return undefined;
}

/** One masked client frame. */
export function frame(opcode, payload = Buffer.alloc(0), fin = true) {
  const p = Buffer.from(payload);
  const key = crypto.randomBytes(4);
  let head;
  if (p.length < 126) head = Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | p.length]);
  else if (p.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(p.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(p.length), 2);
  }
  const masked = Buffer.alloc(p.length);
  for (let i = 0; i < p.length; i++) masked[i] = p[i] ^ key[i % 4];
  return Buffer.concat([head, key, masked]);
}

/** Takes one server frame off the front of conn.buf ({op, fin, payload}). */
export async function nextFrame(conn, ms = 3000) {
  const f = await conn.waitFor((b) => {
    if (b.length < 2) return null;
    let len = b[1] & 0x7f;
    let off = 2;
    if (len === 126) {
      if (b.length < 4) return null;
      len = b.readUInt16BE(2);
      off = 4;
    } else if (len === 127) {
      if (b.length < 10) return null;
      len = Number(b.readBigUInt64BE(2));
      off = 10;
    }
    if (b.length < off + len) return null;
    return { op: b[0] & 0x0f, fin: (b[0] & 0x80) !== 0, payload: b.subarray(off, off + len), size: off + len };
  }, ms);
  if (f) conn.buf = conn.buf.subarray(f.size);
  return f;
}

/**
 * Opens /ws?room=... on a raw socket; resolves once the 101 is read.
 * extraHeaders: more request lines ("X-Forwarded-For: ..."); localAddress:
 * the loopback address to connect from (any of 127.0.0.0/8).
 */
export async function upgrade(port, room, extraHeaders = [], { localAddress } = {}) {
  const conn = rawConnect(port, { localAddress });
  await conn.opened;
  const key = crypto.randomBytes(16).toString('base64');
  await conn.write(
    `GET /ws?room=${encodeURIComponent(room)} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
      extraHeaders.map((h) => `${h}\r\n`).join('') +
      '\r\n'
  );
  const res = await readResponse(conn);
  conn.status = res ? res.status : 0;
  return conn;
}

/** Two peers paired in room; resolves after both control messages. */
export async function pair(port, room) {
  const a = await upgrade(port, room);
  const b = await upgrade(port, room);
  const ca = await nextFrame(a);
  const cb = await nextFrame(b);
  if (!ca || !cb || !ca.payload.toString().includes('paired') || !cb.payload.toString().includes('paired')) {
    throw new Error(`pairing failed in ${room}`);
  }
  return { a, b };
}

/** A plain GET on a fresh connection; resolves with the response and the ms it took. */
export async function timedGet(port, path = '/app') {
  const t0 = process.hrtime.bigint();
  const c = rawConnect(port);
  await c.opened;
  await c.write(`GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
  const res = await readResponse(c, 10000);
  c.destroy();
  return { res, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

/** One binary round trip a -> b -> a of n bytes; resolves with ms or null. */
export async function roundTrip(p, n = 100) {
  const t0 = process.hrtime.bigint();
  const msg = crypto.randomBytes(n);
  await p.a.write(frame(2, msg));
  const f = await nextFrame(p.b, 10000);
  if (!f || Buffer.compare(f.payload, msg) !== 0) return null;
  await p.b.write(frame(2, msg));
  const g = await nextFrame(p.a, 10000);
  if (!g || Buffer.compare(g.payload, msg) !== 0) return null;
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
