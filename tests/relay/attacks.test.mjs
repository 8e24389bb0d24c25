// One unauthenticated client on loopback tries to exhaust, starve or pin the
// real quillmar-relay; each attack is bounded to a few seconds and checks that
// the relay stays sound: memory and descriptors bounded and given back, other
// clients still answered promptly, limits refused with 503.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { relayMissing } from '../browser/lib/harness.mjs';
import { gate } from '../lib/needs.mjs';
import {
  startRelay,
  relayFor,
  rssKB,
  vmKB,
  fdCount,
  until,
  sleep,
  rawConnect,
  readResponse,
  header,
  frame,
  nextFrame,
  upgrade,
  pair,
  timedGet,
  roundTrip,
} from './attack-lib.mjs';

const skip = gate(relayMissing());
// Short limits so the attacks end quickly; the defaults are tens of seconds.
const quick = ['-header-timeout=1s', '-idle-timeout=1s', '-write-timeout=1s'];

test('a chunk line that never ends is refused within the buffer cap', { skip, timeout: 20000 }, async (t) => {
  const relay = await relayFor(t, quick);
  const before = rssKB(relay.pid);
  const c = rawConnect(relay.port);
  await c.opened;
  await c.write('POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;');
  const junk = Buffer.alloc(64 * 1024, 'a');
  // Up to 16 MiB of extension; the relay must give up long before. Once it
  // has closed, our further writes may reset the connection before its 400
  // is read, so the refusal shows as the answer or as the close.
  let sent = 0;
  for (let i = 0; i < 256 && !c.ended; i++) {
    if (!(await c.write(junk))) break;
    sent += junk.length;
  }
  assert.ok(await c.closed(), 'closed after the refusal');
  assert.ok(sent < 8 * 1024 * 1024, `still reading after ${sent} bytes`);
  if (c.buf.length > 0) assert.match(c.buf.toString('latin1'), /^HTTP\/1\.1 400 /);
  assert.ok(rssKB(relay.pid) - before < 4096, `RSS grew by ${rssKB(relay.pid) - before} kB`);
});

test('Transfer-Encoding that does not end in chunked is 400 and the body is never a request', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-te-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>home</title>\n');
  const relay = await relayFor(t, [...quick, `-dir=${dir}`]);
  const smuggled = 'GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n';
  for (const te of ['xchunked', 'chunked, gzip', 'gzip', 'chunked, chunked']) {
    const c = rawConnect(relay.port);
    await c.opened;
    await c.write(`POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ${te}\r\n\r\n${smuggled}`);
    const res = await readResponse(c);
    assert.equal(res?.status, 400, te);
    assert.ok(await c.closed(), `${te}: closed`);
    assert.equal(await readResponse(c, 200), null, `${te}: no second response`);
  }
  // The one valid framing still works, and the connection stays usable.
  const c = rawConnect(relay.port);
  await c.opened;
  await c.write(
    'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n' +
      'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n'
  );
  assert.equal((await readResponse(c))?.status, 200);
  assert.equal((await readResponse(c))?.status, 301);
  c.destroy();
});

test('slow, idle and half-sent requests are cut off by their deadlines', { skip, timeout: 20000 }, async (t) => {
  const relay = await relayFor(t, quick);
  const base = fdCount(relay.pid);
  const cases = {
    'silent connection': async () => {},
    'one header byte at a time': async (c) => {
      for (const ch of 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnop') {
        if (!(await c.write(ch))) return;
        await sleep(150);
      }
    },
    '60 KiB half-sent head': async (c) => {
      await c.write(`GET / HTTP/1.1\r\nX: ${'a'.repeat(60 * 1024)}`);
    },
    'body that never comes': async (c) => {
      await c.write('POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab');
    },
    'kept alive and then idle': async (c) => {
      await c.write('GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n');
      assert.equal((await readResponse(c))?.status, 301);
    },
  };
  await Promise.all(
    Object.entries(cases).map(async ([name, act]) => {
      const c = rawConnect(relay.port);
      await c.opened;
      const t0 = Date.now();
      await act(c);
      assert.ok(await c.closed(4000), `${name}: still open`);
      assert.ok(Date.now() - t0 < 3500, `${name}: took ${Date.now() - t0} ms`);
    })
  );
  assert.ok(await until(() => fdCount(relay.pid) <= base), 'descriptors given back');
});

test('hit-and-run upgrades free their seats and descriptors at once', { skip, timeout: 20000 }, async (t) => {
  const relay = await relayFor(t, ['-max-waiting-per-ip=8']);
  const base = fdCount(relay.pid);
  // Forty rooms, five times the per-address cap: each seat must be free
  // before the next upgrade or the ninth would be refused.
  for (let i = 0; i < 40; i++) {
    const c = await upgrade(relay.port, `hit-${i}`);
    assert.equal(c.status, 101, `upgrade ${i}`);
    c.destroy();
    await sleep(5);
  }
  assert.ok(await until(() => fdCount(relay.pid) <= base), `descriptors: ${fdCount(relay.pid)} > ${base}`);
  // The next newcomer in a room whose waiting peer left waits itself
  // instead of pairing with the corpse.
  const dead = await upgrade(relay.port, 'corpse');
  dead.destroy();
  // The relay closes its end once it has seen the peer go.
  assert.ok(await until(() => fdCount(relay.pid) <= base), "the dead peer's descriptor is given back");
  const b = await upgrade(relay.port, 'corpse');
  assert.equal(await nextFrame(b, 300), null, 'no control message for a newcomer that should wait');
  const c = await upgrade(relay.port, 'corpse');
  assert.equal((await nextFrame(b))?.payload.toString(), '{"type":"paired","role":"server"}');
  assert.equal((await nextFrame(c))?.payload.toString(), '{"type":"paired","role":"client"}');
  b.destroy();
  c.destroy();
});

test('what a waiting peer sends before pairing reaches its partner, in order', { skip }, async (t) => {
  const relay = await relayFor(t);
  const a = await upgrade(relay.port, 'early');
  // Within the 64 KiB a waiting peer may send (payloads plus 64 bytes each).
  const msgs = [Buffer.from('one'), Buffer.alloc(60000, 7), Buffer.from('three')];
  await a.write(Buffer.concat([frame(2, msgs[0]), frame(9, 'ping'), frame(1, 'dropped text'), frame(2, msgs[1])]));
  assert.equal((await nextFrame(a))?.op, 0xa, 'the Ping is answered while waiting');
  const b = await upgrade(relay.port, 'early');
  await a.write(frame(2, msgs[2]));
  assert.match((await nextFrame(a)).payload.toString(), /"server"/);
  assert.match((await nextFrame(b)).payload.toString(), /"client"/);
  for (const m of msgs) assert.deepEqual((await nextFrame(b))?.payload, m);
  a.destroy();
  b.destroy();
});

// Frames that make the relay read but never write: the flood may not keep
// the one I/O thread from anyone else.
test('a flood of tiny frames does not starve other clients', { skip, timeout: 30000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-flood-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'app.html'), '<!doctype html><title>app</title>\n'.repeat(200));
  const relay = await relayFor(t, [`-dir=${dir}`]);
  const floods = {
    '1-byte text': frame(1, 'x'),
    Pong: frame(0xa),
    'empty continuations': null,
  };
  for (const [name, unit] of Object.entries(floods)) {
    const flooder = await pair(relay.port, `flood-${name}`);
    const other = await pair(relay.port, `calm-${name}`);
    // Empty continuations need an open binary message first.
    if (!unit) await flooder.a.write(frame(2, '', false));
    // A backlog of four million frames (24-28 MB, far more than the
    // kernel's socket buffers hold), handed over at once: the relay always
    // finds more to read, and none of it makes it write.
    const one = unit || frame(0, '', false);
    const backlog = Buffer.alloc(one.length * (1 << 22)).fill(one);
    flooder.a.sock.write(backlog);
    const gets = [],
      trips = [];
    for (let i = 0; i < 3; i++) {
      const g = await timedGet(relay.port, '/app');
      assert.equal(g.res?.status, 200, `${name}: GET during the flood`);
      gets.push(g.ms);
      const rt = await roundTrip(other);
      assert.ok(rt !== null, `${name}: the other pair's round trip`);
      trips.push(rt);
    }
    // Order, not time: everyone else was answered while the relay was still
    // taking the backlog in. A starved thread answers only after all of it.
    const unread = flooder.a.sock.writableLength;
    t.diagnostic(
      `${name}: GETs ${gets.map(Math.round)} ms, round trips ${trips.map(Math.round)} ms, ` +
        `${unread} bytes of the flood still unread`
    );
    assert.ok(unread > 0, `${name}: the others were answered only once the whole flood was read`);
    for (const c of [flooder.a, flooder.b, other.a, other.b]) c.destroy();
  }
});

test('a receiver that stops reading loses the pair after the write timeout', { skip, timeout: 30000 }, async (t) => {
  const relay = await relayFor(t, ['-write-timeout=1s']);
  const base = fdCount(relay.pid);
  const before = rssKB(relay.pid);
  const pairs = [];
  for (let i = 0; i < 4; i++) {
    const p = await pair(relay.port, `stall-${i}`);
    p.b.sock.pause(); // b reads nothing from now on
    const big = frame(2, Buffer.alloc(4 * 1024 * 1024, i));
    for (let k = 0; k < 6; k++) p.a.sock.write(big);
    pairs.push(p);
  }
  await sleep(300);
  for (const p of pairs) p.a.destroy(); // the senders leave too
  // Within the timeout (and some slack) every stalled receiver is cut off
  // and every room is free again.
  assert.ok(
    await until(() => fdCount(relay.pid) <= base + pairs.length, 5000),
    `descriptors: ${fdCount(relay.pid)} (base ${base})`
  );
  for (const p of pairs) p.b.destroy();
  assert.ok(await until(() => fdCount(relay.pid) <= base, 3000));
  const w = await upgrade(relay.port, 'stall-0');
  assert.equal(await nextFrame(w, 300), null, 'the room is free: the newcomer waits');
  w.destroy();
  assert.ok(rssKB(relay.pid) - before < 12 * 1024, `RSS still up by ${rssKB(relay.pid) - before} kB`);
});

test('frames that claim megabytes hold memory only for what arrived, and still arrive whole', {
  skip,
  timeout: 20000,
}, async (t) => {
  const relay = await relayFor(t);
  const claims = 24;
  const before = vmKB(relay.pid);
  const pairs = [];
  for (let i = 0; i < claims; i++) {
    const p = await pair(relay.port, `claim-${i}`);
    // A binary frame announcing the 4 MiB cap (masked with a zero key), then 16 bytes of it.
    const head = Buffer.alloc(14);
    head[0] = 0x82;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(4n * 1024n * 1024n, 2);
    await p.a.write(Buffer.concat([head, Buffer.alloc(16)]));
    pairs.push(p);
  }
  await sleep(300);
  // Reserving each claim would set aside 96 MiB; what arrived is a few hundred bytes.
  const grown = vmKB(relay.pid) - before;
  t.diagnostic(`address space +${grown} kB for ${claims} claims of 4 MiB`);
  assert.ok(grown < claims * 1024, `address space grew by ${grown} kB for ${claims} claims of 4 MiB`);
  for (const p of pairs) {
    p.a.destroy();
    p.b.destroy();
  }

  // A message in two fragments whose second starts at an offset that is not a multiple of four
  // and grows past several read chunks: unmasked piece by piece, it must arrive unchanged.
  const p = await pair(relay.port, 'fragments');
  t.after(() => {
    p.a.destroy();
    p.b.destroy();
  });
  const first = crypto.randomBytes(70001);
  const second = crypto.randomBytes(200003);
  await p.a.write(Buffer.concat([frame(2, first, false), frame(0, second)]));
  const got = await nextFrame(p.b, 5000);
  assert.ok(got, 'the assembled message arrives');
  assert.equal(got.op, 2);
  assert.ok(got.payload.equals(Buffer.concat([first, second])), 'payload unchanged');
});

test('a browser that sends Close gets exactly one Close frame back', { skip }, async (t) => {
  const relay = await relayFor(t);
  const p = await pair(relay.port, 'close-once');
  await p.a.write(frame(8));
  const frames = [];
  for (let f = await nextFrame(p.a, 1000); f; f = await nextFrame(p.a, 500)) frames.push(f.op);
  assert.deepEqual(frames, [8]);
  assert.ok(await p.a.closed());
  assert.deepEqual((await nextFrame(p.b))?.op, 8, 'the partner is told too');
  p.b.destroy();
});

test('download names cannot break out of Content-Disposition', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-dl-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const relay = await relayFor(t, [`-dir=${dir}`]);
  const cases = [
    ['/dl/a%22%3b%20filename%3devil.exe', 'attachment; filename="a\\"; filename=evil.exe"'],
    ['/dl/back%5cslash', 'attachment; filename="back\\\\slash"'],
    ['/dl/%C3%A9t%C3%A9.bin', 'attachment; filename="__t__.bin"; filename*=UTF-8\'\'%C3%A9t%C3%A9.bin'],
    ['/dl/quillmar-relay_linux_amd64', 'attachment; filename="quillmar-relay_linux_amd64"'],
  ];
  for (const [p, want] of cases) {
    const { res } = await timedGet(relay.port, p);
    assert.equal(header(res, 'Content-Disposition'), want, p);
  }
});

test('connection and waiting-room caps answer 503 and hold nothing', { skip, timeout: 20000 }, async (t) => {
  const relay = await relayFor(t, ['-max-conns-per-ip=6', '-max-waiting-per-ip=2']);
  const start = fdCount(relay.pid);
  const held = [];
  for (let i = 0; i < 6; i++) {
    const c = rawConnect(relay.port);
    await c.opened;
    held.push(c);
  }
  // All six accepted (the start-up probe may still have been counted in start).
  await until(() => fdCount(relay.pid) >= start + 6);
  const base = fdCount(relay.pid);
  const refused = await timedGet(relay.port, '/');
  assert.equal(refused.res?.status, 503, 'one connection over the cap');
  assert.ok(await until(() => fdCount(relay.pid) <= base), 'the refused connection holds no descriptor');
  for (const c of held) c.destroy();
  await until(() => fdCount(relay.pid) < base - 4);

  const waiting = [await upgrade(relay.port, 'w1'), await upgrade(relay.port, 'w2')];
  const third = await upgrade(relay.port, 'w3');
  assert.equal(third.status, 503, 'a third waiting room from one address');
  assert.ok(await third.closed(), 'closed with the 503');
  // Joining a waiting room is not waiting: the partner still gets in.
  const partner = await upgrade(relay.port, 'w1');
  assert.equal(partner.status, 101);
  for (const c of [...waiting, partner]) c.destroy();
});

test('the total of waiting rooms is a cap of its own, whoever holds them', { skip, timeout: 20000 }, async (t) => {
  const relay = await startRelay(['-max-waiting=3']);
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  // Four addresses of four networks, one room each: no per-address or
  // per-network cap is near.
  for (const [i, want] of [101, 101, 101, 503].entries()) {
    const c = await upgrade(relay.port, `total-${i}`, [], { localAddress: `127.0.${10 + i}.1` });
    held.push(c);
    assert.equal(c.status, want, `waiting room ${i + 1}`);
  }
  // Joining a waiting room frees a place rather than taking one.
  const partner = await upgrade(relay.port, 'total-0', [], { localAddress: '127.0.20.1' });
  held.push(partner);
  assert.match((await nextFrame(partner))?.payload.toString() ?? '', /"client"/);
  const next = await upgrade(relay.port, 'total-9', [], { localAddress: '127.0.21.1' });
  held.push(next);
  assert.equal(next.status, 101, 'the place the pair left');
});

test('the connection cap never exceeds the descriptor limit less 32', { skip, timeout: 20000 }, async (t) => {
  // 48 descriptors: 16 for connections, whatever -max-conns says.
  const relay = await relayFor(t, ['-max-conns-per-ip=0', '-max-conns-per-net=0'], { nofile: 48 });
  const port = relay.port;
  const held = [];
  t.after(() => {
    for (const c of held) c.destroy();
  });
  for (let i = 0; i < 16; i++) {
    const c = rawConnect(port);
    await c.opened;
    held.push(c);
  }
  const over = await timedGet(port, '/');
  assert.equal(over.res?.status, 503, 'the 17th connection');
  // Once one goes, there is room again.
  held.shift().destroy();
  assert.ok(await until(async () => (await timedGet(port, '/')).res?.status !== 503, 5000), 'a place came free');
});

test('behind a trusted proxy the caps count the forwarded client address', { skip, timeout: 20000 }, async (t) => {
  const relay = await relayFor(t, ['-max-waiting-per-ip=1', '-trusted-proxy=127.0.0.1']);
  const from = (addr) => [`X-Forwarded-For: 203.0.113.9, ${addr}`];
  const a = await upgrade(relay.port, 'p1', from('198.51.100.1'));
  assert.equal(a.status, 101);
  assert.equal((await upgrade(relay.port, 'p2', from('198.51.100.1'))).status, 503, 'same client again');
  const b = await upgrade(relay.port, 'p3', from('198.51.100.2'));
  assert.equal(b.status, 101, 'another client behind the same proxy');
  a.destroy();
  b.destroy();

  // An untrusted peer's header is ignored: it is counted by its own address.
  const plain = await startRelay(['-max-waiting-per-ip=1']);
  t.after(() => plain.stop());
  const c = await upgrade(plain.port, 'q1', from('198.51.100.1'));
  assert.equal((await upgrade(plain.port, 'q2', from('198.51.100.2'))).status, 503);
  c.destroy();
});

test('a half-sent message is cut off by -message-timeout (one byte short of 4 MiB pinned 4.1 MB per pair for ever)', {
  skip,
  timeout: 20000,
}, async (t) => {
  const relay = await relayFor(t, ['-message-timeout=1s']);
  const before = rssKB(relay.pid);
  const pairs = [];
  for (let i = 0; i < 4; i++) pairs.push(await pair(relay.port, `half-${i}`));
  const whole = frame(2, Buffer.alloc(4 * 1024 * 1024, 3));
  for (const p of pairs) await p.a.write(whole.subarray(0, whole.length - 1));
  for (const [i, p] of pairs.entries()) {
    assert.ok(await p.a.closed(8000), `sender ${i} cut off`);
    assert.ok(await p.b.closed(8000), `partner ${i} closed with it`);
  }
  assert.ok(await until(() => rssKB(relay.pid) - before < 4096, 3000), `RSS still ${rssKB(relay.pid) - before} kB up`);
  // A message that is slow but finishes in time is forwarded.
  const p = await pair(relay.port, 'slow');
  const msg = Buffer.alloc(1000, 9);
  const f = frame(2, msg);
  await p.a.write(f.subarray(0, 500));
  await sleep(300);
  await p.a.write(f.subarray(500));
  assert.deepEqual((await nextFrame(p.b))?.payload, msg);
  // The same connection's next message stalls: the deadline still holds
  // (the relay's timer outlives the message that started it).
  await p.a.write(f.subarray(0, 500));
  assert.ok(await p.a.closed(8000), 'a later half-sent message on the same connection is cut off too');
  p.a.destroy();
  p.b.destroy();
});

test('room names are at most 64 bytes after decoding (60 KB names cost 244 KB per idle pair)', { skip }, async (t) => {
  const relay = await relayFor(t);
  const cases = [
    ['a'.repeat(64), 101],
    ['\u00e9'.repeat(32), 101], // sent as 192 characters of escapes, 64 bytes decoded
    ['a'.repeat(65), 400],
    ['\u00e9'.repeat(33), 400],
    ['x'.repeat(60000), 400],
  ];
  for (const [room, want] of cases) {
    const c = await upgrade(relay.port, room);
    assert.equal(c.status, want, `${room.length} characters`);
    if (want === 400) assert.equal(c.buf.toString(), '', 'nothing after the refusal');
    c.destroy();
  }
});
