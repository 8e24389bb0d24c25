// One host with many addresses against the per-address caps: an IPv6 host
// owns a whole /64, an IPv4 attacker often a /24, and behind a proxy the
// forwarded address is only as good as the entry the proxy wrote itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relayMissing } from '../browser/lib/harness.mjs';
import { gate } from '../lib/needs.mjs';
import { startRelay, nextFrame, upgrade, rawConnect, readResponse } from './attack-lib.mjs';

const skip = gate(relayMissing());

/** Opens waiting rooms, one per entry of `froms`; returns the statuses and keeps the sockets in `held`. */
async function openWaiting(port, prefix, froms, held) {
  const statuses = [];
  for (const [i, from] of froms.entries()) {
    const c = await upgrade(port, `${prefix}-${i}`, from.headers ?? [], { localAddress: from.local });
    statuses.push(c.status);
    held.push(c);
  }
  return statuses;
}

test('an IPv4 /24 holds at most 64 waiting rooms however many addresses it uses (313 addresses took all 5,000 rooms)', {
  skip,
  timeout: 30000,
}, async (t) => {
  const relay = await startRelay();
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  // Ten addresses of 127.0.1.0/24, eight rooms each: every address is well
  // under its own cap of 16.
  const froms = Array.from({ length: 80 }, (_, i) => ({ local: `127.0.1.${1 + (i % 10)}` }));
  const statuses = await openWaiting(relay.port, 'v4', froms, held);
  assert.equal(statuses.filter((s) => s === 101).length, 64, 'rooms the /24 got');
  assert.ok(
    statuses.slice(64).every((s) => s === 503),
    'the rest are refused'
  );
  // Another network still gets in.
  const other = await upgrade(relay.port, 'v4-other', [], { localAddress: '127.0.2.1' });
  held.push(other);
  assert.equal(other.status, 101);
});

test('IPv6 clients are counted by their /64, zone identifiers and all', { skip, timeout: 20000 }, async (t) => {
  const relay = await startRelay(['-trusted-proxy=127.0.0.1', '-max-waiting-per-ip=4']);
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  const via = (addr) => ({ headers: [`X-Forwarded-For: ${addr}`] });
  // Six addresses of one /64 (four before, as written, would have been six clients).
  const same64 = [
    '2001:db8:0:1::1',
    '2001:db8:0:1::2',
    '2001:db8:0:1:ffff::9',
    '[2001:db8:0:1::3]:443',
    '2001:db8:0:1::4',
    '2001:db8:0:1::5',
  ];
  assert.deepEqual(await openWaiting(relay.port, 'v6', same64.map(via), held), [101, 101, 101, 101, 503, 503]);
  // Link-local addresses with different zones are one host's.
  const zones = ['fe80::1%eth0', 'fe80::1%eth1', 'fe80::2%2', 'fe80::3', 'fe80::4%lo'];
  assert.deepEqual(await openWaiting(relay.port, 'zone', zones.map(via), held), [101, 101, 101, 101, 503]);
  // The next /64 is another client.
  assert.deepEqual(await openWaiting(relay.port, 'next', [via('2001:db8:0:2::1')], held), [101]);
});

test('IPv6 networks share a wider cap: one /48 holds at most -max-waiting-per-net rooms', {
  skip,
  timeout: 20000,
}, async (t) => {
  const relay = await startRelay(['-trusted-proxy=127.0.0.1', '-max-waiting-per-ip=2', '-max-waiting-per-net=5']);
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  const froms = Array.from({ length: 8 }, (_, i) => ({ headers: [`X-Forwarded-For: 2001:db8:7:${i}::1`] }));
  const statuses = await openWaiting(relay.port, 'net48', froms, held);
  assert.deepEqual(statuses, [101, 101, 101, 101, 101, 503, 503, 503]);
});

test('behind a trusted proxy only the entry the proxy appended counts, even when it is loopback', {
  skip,
  timeout: 20000,
}, async (t) => {
  const relay = await startRelay(['-trusted-proxy=127.0.0.1', '-max-waiting-per-ip=2']);
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  // A tunnel's clients reach the proxy from loopback: the proxy appends
  // 127.0.0.1, and everything left of it is what each client claimed.
  // Walking past the trusted entry gave every claim its own allowance.
  const froms = ['198.51.100.1', '198.51.100.2', '198.51.100.3', '127.0.0.9, 198.51.100.4'].map((claim) => ({
    headers: [`X-Forwarded-For: ${claim}, 127.0.0.1`],
  }));
  const statuses = await openWaiting(relay.port, 'tunnel', froms, held);
  assert.deepEqual(statuses, [101, 101, 503, 503]);
  // A pair still forms between two of them: joining is not waiting.
  const partner = await upgrade(relay.port, 'tunnel-0', froms[0].headers);
  held.push(partner);
  assert.match((await nextFrame(partner))?.payload.toString() ?? '', /"client"/);
});

test('connections too are capped per network, and the refusal is a 503', { skip, timeout: 20000 }, async (t) => {
  const relay = await startRelay(['-max-conns-per-ip=0', '-max-conns-per-net=3']);
  const held = [];
  t.after(async () => {
    for (const c of held) c.destroy();
    await relay.stop();
  });
  for (let i = 1; i <= 3; i++) {
    const c = rawConnect(relay.port, { localAddress: `127.0.3.${i}` });
    await c.opened;
    held.push(c);
  }
  const get = async (localAddress) => {
    const c = rawConnect(relay.port, { localAddress });
    held.push(c);
    await c.opened;
    await c.write('GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    return (await readResponse(c, 5000))?.status;
  };
  assert.equal(await get('127.0.3.4'), 503, 'a fourth address of the same /24');
  assert.notEqual(await get('127.0.4.1'), 503, 'another /24');
});
