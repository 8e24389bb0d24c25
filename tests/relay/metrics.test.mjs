// The relay's metrics and health listener, driven from outside: counters that
// follow a real pair and real refusals, /healthz, the listener's own routes,
// its independence from the public port's limits, and that the main port
// serves neither path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, relayMissing, relayPath } from '../browser/lib/harness.mjs';
import { gate } from '../lib/needs.mjs';
import {
  relayFor,
  rssKB,
  fdCount,
  until,
  rawConnect,
  readResponse,
  header,
  nextFrame,
  upgrade,
  pair,
  roundTrip,
} from './attack-lib.mjs';

const skip = gate(relayMissing());

/** One request on a fresh connection: {status, head, body (text)} or null. */
async function request(port, path, method = 'GET') {
  const c = rawConnect(port);
  await c.opened;
  await c.write(`${method} ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
  let res;
  if (method === 'HEAD') {
    // The length is announced, no body follows: the head is the whole answer.
    const head = await c.waitFor((b) => {
      const end = b.indexOf('\r\n\r\n');
      return end >= 0 && b.subarray(0, end).toString('latin1');
    }, 5000);
    res = head && { head, status: Number(head.split(' ')[1]), body: Buffer.alloc(0) };
  } else {
    res = await readResponse(c, 5000);
  }
  c.destroy();
  return res && { status: res.status, head: res.head, body: res.body.toString('utf8') };
}

/** Samples of an exposition: "name{labels}" -> number. */
function parse(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) ([0-9]+)$/.exec(line);
    assert.ok(m, `not a sample line: ${line}`);
    out.set(m[1], Number(m[2]));
  }
  return out;
}

async function scrape(mport) {
  const res = await request(mport, '/metrics');
  assert.equal(res?.status, 200);
  return { text: res.body, m: parse(res.body) };
}

async function waitListening(port) {
  return until(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1');
        s.once('connect', () => {
          s.destroy();
          resolve(true);
        });
        s.once('error', () => resolve(false));
      }),
    5000
  );
}

/** The relay with its metrics listener on mport, stopped when test t ends. */
async function startWithMetrics(t, extra = []) {
  const mport = await freePort();
  const relay = await relayFor(t, [`-metrics=127.0.0.1:${mport}`, ...extra]);
  assert.ok(await waitListening(mport), 'metrics listener not up');
  return { relay, mport };
}

const refusals = (m, reason) => m.get(`quillmar_relay_refusals_total{reason="${reason}"}`);

test('the counters follow a pair, its messages and refusals, and name no room or address', {
  skip,
  timeout: 30000,
}, async (t) => {
  const { relay, mport } = await startWithMetrics(t, ['-max-waiting-per-ip=1']);
  const before = (await scrape(mport)).m;
  assert.equal(before.get('quillmar_relay_pairs_formed_total'), 0);
  for (const r of ['room_full', 'waiting_limit_per_addr', 'upgrade_failed', 'bad_request', 'head_timeout']) {
    assert.equal(refusals(before, r), 0, r);
  }

  const room = 'zq-metrics-room-9137';
  const p = await pair(relay.port, room);
  t.after(() => {
    p.a.destroy();
    p.b.destroy();
  });
  assert.ok(await roundTrip(p, 1000), 'round trip');
  // A third peer finds the room full.
  const third = await upgrade(relay.port, room);
  assert.match((await nextFrame(third)).payload.toString(), /room is full/);
  third.destroy();
  // A /ws request that is not a WebSocket upgrade: an empty answer (before
  // this address waits anywhere: over its waiting share it would be
  // refused before the upgrade).
  const plainWs = await request(relay.port, '/ws?room=zq-not-upgraded-3301');
  assert.equal(plainWs.status, 200);
  assert.equal(plainWs.body, '');
  // One waiting room is this address's share; a second is refused before the upgrade.
  const waiter = await upgrade(relay.port, 'zq-waiting-room-2281');
  t.after(() => waiter.destroy());
  // (The seat is taken just after the 101 has gone out.)
  assert.ok(await until(async () => (await scrape(mport)).m.get('quillmar_relay_rooms{state="waiting"}') === 1));
  const over = await upgrade(relay.port, 'zq-waiting-room-5540');
  assert.equal(over.status, 503);
  over.destroy();
  // An unreadable request.
  const bad = rawConnect(relay.port);
  await bad.opened;
  await bad.write('NOT HTTP AT ALL\r\n\r\n');
  assert.equal((await readResponse(bad))?.status, 400);
  bad.destroy();

  // Refusals are counted as they happen, so the 503 and 400 above are in; a
  // forwarded message is counted once its write completes, which its reader
  // may see first.
  assert.ok(await until(async () => (await scrape(mport)).m.get('quillmar_relay_messages_forwarded_total') === 2));
  const { text, m } = await scrape(mport);
  assert.equal(m.get('quillmar_relay_pairs_formed_total'), 1);
  assert.equal(m.get('quillmar_relay_messages_forwarded_total'), 2);
  assert.equal(m.get('quillmar_relay_forwarded_bytes_total'), 2000);
  assert.equal(refusals(m, 'room_full'), 1);
  assert.equal(refusals(m, 'waiting_limit_per_addr'), 1);
  assert.equal(refusals(m, 'upgrade_failed'), 1);
  assert.equal(refusals(m, 'bad_request'), 1);
  assert.equal(m.get('quillmar_relay_rooms{state="paired"}'), 1);
  assert.equal(m.get('quillmar_relay_rooms{state="waiting"}'), 1);
  assert.equal(m.get('quillmar_relay_connections_open{kind="paired"}'), 2);
  assert.equal(m.get('quillmar_relay_connections_open{kind="waiting"}'), 1);
  assert.match(text, /^# TYPE quillmar_relay_refusals_total counter$/m);
  assert.match(text, /^quillmar_relay_build_info\{version="[^"]+"\} 1$/m);

  // The process figures are the relay's own (the scrape's connection is one descriptor more or less).
  const rss = m.get('process_resident_memory_bytes');
  const fds = m.get('process_open_fds');
  const rssNow = rssKB(relay.pid) * 1024;
  assert.ok(Math.abs(rss - rssNow) < rssNow * 0.2, `RSS ${rss} against ${rssNow}`);
  assert.ok(Math.abs(fds - fdCount(relay.pid)) <= 3, `descriptors ${fds} against ${fdCount(relay.pid)}`);

  // (The log names the listen addresses, so only room names are looked for there.)
  for (const secret of ['zq-', 'metrics-room', 'waiting-room', 'not-upgraded']) {
    assert.ok(!text.includes(secret), `the exposition mentions ${secret}`);
    assert.ok(!relay.log().includes(secret), `the log mentions ${secret}`);
  }
  assert.ok(!text.includes('127.0.0.1'), 'the exposition mentions the client address');

  // Once the pair and the waiting peer have gone, the gauges come back down.
  p.a.destroy();
  p.b.destroy();
  waiter.destroy();
  const after = await until(async () => {
    const { m: now } = await scrape(mport);
    return (
      now.get('quillmar_relay_rooms{state="paired"}') === 0 &&
      now.get('quillmar_relay_rooms{state="waiting"}') === 0 &&
      now
    );
  }, 5000);
  assert.ok(after, 'rooms still counted after their peers left');
  assert.equal(after.get('quillmar_relay_connections_open{kind="paired"}'), 0);
});

test('the metrics listener answers /metrics and /healthz only, and only to GET and HEAD', {
  skip,
  timeout: 20000,
}, async (t) => {
  const { relay, mport } = await startWithMetrics(t);
  const cases = [
    ['GET', '/healthz', 200, 'ok'],
    ['HEAD', '/healthz', 200, ''],
    ['HEAD', '/metrics', 200, ''],
    ['GET', '/', 404, null],
    ['GET', '/app', 404, null],
    ['GET', '/metrics/../healthz', 404, null],
    ['POST', '/metrics', 405, null],
    ['PUT', '/healthz', 405, null],
  ];
  for (const [method, path, status, body] of cases) {
    const res = await request(mport, path, method);
    assert.equal(res?.status, status, `${method} ${path}`);
    if (body !== null) assert.equal(res.body, body, `${method} ${path}`);
    if (status === 405) assert.equal(header(res, 'Allow'), 'GET, HEAD');
  }
  const m = await request(mport, '/metrics');
  assert.equal(header(m, 'Content-Type'), 'text/plain; version=0.0.4; charset=utf-8');
  assert.equal(header(m, 'Cache-Control'), 'no-store');
  assert.match(relay.log(), new RegExp(`metrics and health on 127\\.0\\.0\\.1:${mport}\\n`));
});

test('the main port serves neither /metrics nor /healthz', { skip, timeout: 20000 }, async (t) => {
  const { relay } = await startWithMetrics(t);
  for (const path of ['/metrics', '/healthz', '/metrics?x=1', '/%6detrics']) {
    const res = await request(relay.port, path);
    assert.equal(res?.status, 404, path);
    assert.ok(!res.body.includes('quillmar_relay_') && res.body !== 'ok', path);
  }
});

test('a crowd on the public port does not blind the operator', { skip, timeout: 20000 }, async (t) => {
  const { relay, mport } = await startWithMetrics(t, ['-max-conns=4', '-header-timeout=10s']);
  const crowd = [];
  t.after(() => {
    for (const c of crowd) c.destroy();
  });
  for (let i = 0; i < 4; i++) {
    const c = rawConnect(relay.port);
    await c.opened;
    crowd.push(c);
  }
  // The public side is full ...
  const refused = await until(async () => (await request(relay.port, '/app'))?.status === 503, 3000);
  assert.ok(refused, 'the public cap did not hold');
  // ... and the operator still sees it.
  assert.equal((await request(mport, '/healthz'))?.body, 'ok');
  const { m } = await scrape(mport);
  assert.equal(m.get('quillmar_relay_connections_open{kind="http"}'), 4);
  assert.ok(refusals(m, 'conn_limit') >= 1);
});

test("silent connections cannot hold the metrics listener: a scraper takes the oldest one's place (8 held it at 503)", {
  skip,
  timeout: 20000,
}, async (t) => {
  const { mport } = await startWithMetrics(t);
  const silent = [];
  t.after(() => {
    for (const c of silent) c.destroy();
  });
  // Every place, and more, taken by connections that never send a request.
  for (let i = 0; i < 12; i++) {
    const c = rawConnect(mport);
    await c.opened;
    silent.push(c);
  }
  for (let i = 0; i < 5; i++) assert.equal((await request(mport, '/healthz'))?.body, 'ok', `scrape ${i}`);
  // The oldest silent ones were let go to make room; the listener holds
  // no more than its eight places.
  assert.ok(await until(() => silent.filter((c) => c.ended).length >= 4, 5000), 'oldest silent connections closed');
});

test('an HTTP reply to a reader that stops reading ends at the write timeout', { skip, timeout: 30000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-slowread-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Far more than the kernel's socket buffers hold, so the reply stalls.
  fs.writeFileSync(path.join(dir, 'big.bin'), Buffer.alloc(48 * 1024 * 1024, 5));
  const { relay, mport } = await startWithMetrics(t, ['-write-timeout=1s', `-dir=${dir}`]);
  const c = rawConnect(relay.port);
  t.after(() => c.destroy());
  await c.opened;
  c.sock.pause(); // reads nothing from here on
  await c.write('GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n');
  assert.ok(
    await until(async () => refusals((await scrape(mport)).m, 'write_stalled') === 1, 10000),
    'the stalled reply was not cut off'
  );
  assert.equal((await scrape(mport)).m.get('quillmar_relay_connections_open{kind="http"}'), 0);
});

test('metrics are off unless asked for, and -help names the option', { skip, timeout: 20000 }, async (t) => {
  const help = spawnSync(relayPath, ['-help'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(help.status, 0);
  assert.match(help.stderr, /^ {2}-metrics string\n\s+listen address for \/metrics/m);
  const relay = await relayFor(t);
  assert.ok(!relay.log().includes('metrics'), relay.log());
});
