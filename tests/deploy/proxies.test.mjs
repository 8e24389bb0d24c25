// The shipped proxy configurations, run for real on loopback: TLS termination,
// the WebSocket upgrade, idle tunnels past the proxies' default timeouts, and
// room-hashed scale-out over two relays.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRelay, relayMissing, relayPath, repoRoot } from '../browser/lib/harness.mjs';
import { gate, installed } from '../lib/needs.mjs';
import { makeCertificate, proxyMissing, startProxy } from './proxies.mjs';
import { openRoom, pair, pairedClient, pairedServer } from './wsclient.mjs';

const single = [
  ['nginx', 'nginx/quillmar.conf'],
  ['caddy', 'caddy/Caddyfile'],
  ['haproxy', 'haproxy/haproxy.cfg'],
];
const scaleOut = [
  ['nginx', 'nginx/quillmar-scaleout.conf'],
  ['haproxy', 'haproxy/haproxy-scaleout.cfg'],
];
// nginx cuts an idle proxied socket after 60 s by default; a waiting browser
// may legitimately sit idle for 600 s.
const idleSeconds = Number(process.env.QM_PROXY_IDLE_SECONDS || 65);

const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-certs-'));
const certs = makeCertificate(certDir);
test.after(() => fs.rmSync(certDir, { recursive: true, force: true }));

const missing = (...kinds) => gate(relayMissing(), ...kinds.map(proxyMissing));

async function exchange(pairing) {
  const up = crypto.randomBytes(70000);
  const down = crypto.randomBytes(3);
  pairing.client.send(up);
  pairing.server.send(down);
  const got = await pairing.server.next();
  const back = await pairing.client.next();
  assert.ok(got.isBinary && Buffer.compare(got.data, up) === 0, 'client to server');
  assert.ok(back.isBinary && Buffer.compare(back.data, down) === 0, 'server to client');
}

for (const [kind, file] of single) {
  test(`${kind}: pairs and forwards over wss, pages keep the relay's headers`, { skip: missing(kind) }, async (t) => {
    const relay = await startRelay();
    t.after(() => relay.stop());
    const proxy = await startProxy(kind, file, { 8080: relay.port }, certs);
    t.after(() => proxy.stop());

    const p = await pair(proxy.wsUrl, `room-${kind}`);
    await exchange(p);
    p.client.close();
    assert.equal(await p.server.next(), null, 'the partner is closed when one side leaves');

    // Everything else is passed through, with the relay's own security headers.
    const out = execFileSync('curl', [
      '-sk',
      '-D',
      '-',
      '-o',
      '/dev/null',
      '--resolve',
      `chat.example.org:${proxy.port}:127.0.0.1`,
      `https://chat.example.org:${proxy.port}/`,
    ]).toString();
    assert.match(out, /^HTTP\/\S+ 200/);
    assert.match(out, /content-security-policy:/i);
    assert.match(out, /x-content-type-options: nosniff/i);
    // A year of HSTS, without preload or subdomains.
    assert.match(out, /^strict-transport-security: max-age=31536000\r?$/im);
  });
}

// The proxies' own per-address limit (64 connections at once), ahead of the
// relay. Caddy has none without a plugin.
for (const [kind, file] of single.filter(([k]) => k !== 'caddy')) {
  test(`${kind}: one address holds at most 64 connections at once`, { skip: missing(kind) }, async (t) => {
    // The relay's own per-address limits are off here: the proxy's limit is the one met.
    const relay = await startRelay({
      args: ['-max-conns-per-ip=0', '-max-conns-per-net=0', '-max-waiting-per-ip=0', '-max-waiting-per-net=0'],
    });
    t.after(() => relay.stop());
    const proxy = await startProxy(kind, file, { 8080: relay.port }, certs);
    t.after(() => proxy.stop());
    const held = [];
    t.after(() => {
      for (const s of held) s.close();
    });
    // One pair and 62 waiting sockets make 64.
    const p = await pair(proxy.wsUrl, `limit-${kind}-pair`);
    held.push(p.client, p.server);
    for (let i = 0; i < 62; i++) {
      const s = openRoom(proxy.wsUrl, `limit-${kind}-${i}`);
      held.push(s);
      await s.opened.catch((e) => {
        throw new Error(`connection ${i + 3}: ${e.message}`);
      });
    }
    const extra = openRoom(proxy.wsUrl, `limit-${kind}-extra`);
    held.push(extra);
    await assert.rejects(extra.opened, `${kind} let a 65th connection through`);
    // Room again once the pair has left (the relay closes both of its sockets).
    p.client.close();
    assert.equal(await p.server.next(), null);
    const deadline = Date.now() + 10000;
    for (let n = 0; ; n++) {
      const again = openRoom(proxy.wsUrl, `limit-${kind}-again-${n}`);
      held.push(again);
      try {
        await again.opened;
        break;
      } catch (err) {
        if (Date.now() > deadline) throw new Error(`no room after a pair left: ${err.message}`);
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  });
}

test("idle waiting sockets survive past the proxies' default idle timeouts", {
  skip: missing('nginx', 'caddy', 'haproxy'),
  timeout: (idleSeconds + 60) * 1000,
}, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const proxies = await Promise.all(single.map(([kind, file]) => startProxy(kind, file, { 8080: relay.port }, certs)));
  t.after(() => Promise.all(proxies.map((p) => p.stop())));

  const waiting = await Promise.all(
    proxies.map(async (p, i) => {
      const w = openRoom(p.wsUrl, `idle-${i}`);
      await w.opened;
      return w;
    })
  );
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  for (const [i, w] of waiting.entries()) {
    assert.equal(w.closed, false, `${single[i][0]} closed an idle waiting socket`);
    const partner = openRoom(proxies[i].wsUrl, `idle-${i}`);
    await partner.opened;
    assert.equal((await w.next()).data.toString(), pairedServer, single[i][0]);
    w.close();
    partner.close();
  }
});

// Established connections to a local port, counted from the kernel's table.
function establishedTo(port) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( sport = :${port} )`]).toString();
  return out.split('\n').filter((l) => l.trim()).length;
}

/** Two relays behind one proxy (its 8081 and 8082 upstreams), all stopped when test t ends. */
async function scaledOut(t, kind, file) {
  const relays = [await startRelay(), await startRelay()];
  t.after(() => Promise.all(relays.map((r) => r.stop())));
  const proxy = await startProxy(kind, file, { 8081: relays[0].port, 8082: relays[1].port }, certs);
  t.after(() => proxy.stop());
  return { relays, proxy };
}

for (const [kind, file] of scaleOut) {
  test(`${kind} scale-out: every room pairs on one relay and rooms spread over both`, {
    skip: missing(kind),
  }, async (t) => {
    const { relays, proxy } = await scaledOut(t, kind, file);

    // Rooms of random names are added until each relay holds four, at most 64: where the hash
    // spreads rooms evenly, 64 leave a relay with fewer than four less than once in 10^14 runs (a fixed
    // 24 did about 3 times in 10,000).
    const pairs = [];
    const roomsOn = () => relays.map((r) => establishedTo(r.port) / 2);
    while (pairs.length < 64 && Math.min(...roomsOn()) < 4) {
      pairs.push(await pair(proxy.wsUrl, `scale-${pairs.length}-${crypto.randomBytes(4).toString('hex')}`));
    }
    for (const p of pairs) await exchange(p);

    const counts = relays.map((r) => establishedTo(r.port));
    assert.equal(counts[0] + counts[1], 2 * pairs.length, `connections per relay: ${counts}`);
    assert.ok(counts[0] >= 8 && counts[1] >= 8, `rooms spread over both relays: ${counts} after ${pairs.length} rooms`);
    for (const p of pairs) {
      p.client.close();
      p.server.close();
    }
  });

  test(`${kind} scale-out: a room reached as /w%73 pairs with one reached as /ws`, {
    skip: missing(kind),
  }, async (t) => {
    const { proxy } = await scaledOut(t, kind, file);
    // Sent round robin, about half of these would land on the other relay.
    for (let i = 0; i < 8; i++) {
      const room = `spelled-${i}-${crypto.randomBytes(4).toString('hex')}`;
      const first = openRoom(proxy.wsUrl, room);
      await first.opened;
      const second = openRoom(proxy.wsUrl, room, '/w%73');
      await second.opened;
      assert.equal((await second.next(5000)).data.toString(), pairedClient, room);
      first.close();
      second.close();
    }
  });
}

test('the systemd unit is valid and hardened', {
  skip: gate(relayMissing(), installed('systemd-analyze', 'systemd')),
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-unit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const unit = fs.readFileSync(path.join(repoRoot, 'deploy/systemd/quillmar-relay.service'), 'utf8');
  // Only the binary's path changes: verify checks that ExecStart exists.
  const file = path.join(dir, 'quillmar-relay.service');
  fs.writeFileSync(file, unit.replace('ExecStart=/usr/local/bin/quillmar-relay', `ExecStart=${relayPath}`));
  execFileSync('systemd-analyze', ['verify', file], { stdio: 'pipe' });
  for (const line of ['DynamicUser=yes', 'NoNewPrivileges=yes', 'ProtectSystem=strict', 'ProtectHome=yes']) {
    assert.ok(unit.includes(`\n${line}\n`), line);
  }
  assert.match(unit, /^ExecStart=\S+ -addr \S+ -trusted-proxy \S+$/m);
  // A ceiling the kernel enforces, with a softer limit below it.
  assert.match(unit, /^MemoryMax=\d+[KMG]$/m);
  assert.match(unit, /^MemoryHigh=\d+[KMG]$/m);
});
