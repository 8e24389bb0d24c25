// A waiting peer may send a little before its partner comes (a handshake's
// first message can cross the relay's "paired" notice). These attacks try to
// turn that allowance into memory the relay must hold: many tiny messages,
// one huge one, and a peer that fills its allowance and leaves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relayMissing } from '../browser/lib/harness.mjs';
import { gate } from '../lib/needs.mjs';
import { relayFor, rssKB, until, frame, nextFrame, upgrade } from './attack-lib.mjs';

const skip = gate(relayMissing());

/** A test against a relay of its own, stopped when the test ends. */
function relayTest(name, timeout, body) {
  test(name, { skip, timeout }, async (t) => body(await relayFor(t)));
}

// The relay's allowance: 64 KiB, each message charged 64 bytes beyond its
// payload, and at most 64 messages.
const BUDGET = 64 * 1024;

relayTest(
  'empty messages from a waiting peer are counted: the 65th closes it (6-byte frames grew the relay by 387 MB in 10 s)',
  30000,
  async (relay) => {
    const before = rssKB(relay.pid);
    const a = await upgrade(relay.port, 'empties');
    assert.equal(a.status, 101);
    // 20,000 empty binary frames in batches (120 kB on the wire in all), or
    // fewer if the relay closes first.
    const batch = Buffer.concat(Array.from({ length: 1000 }, () => frame(2)));
    for (let i = 0; i < 20 && !a.ended; i++) {
      if (!(await a.write(batch))) break;
    }
    assert.ok(await a.closed(5000), 'the flooding peer is closed');
    const grown = rssKB(relay.pid) - before;
    assert.ok(grown < 4096, `RSS grew by ${grown} kB`);
    // Its room is free again: the next peer waits there.
    const b = await upgrade(relay.port, 'empties');
    assert.equal(await nextFrame(b, 300), null, 'a newcomer waits instead of pairing with the flooder');
    b.destroy();
  }
);

relayTest(
  'a message that would cross the 64 KiB allowance is refused before it is read (1 byte + 4 MiB held 4.11 MB per room)',
  30000,
  async (relay) => {
    const before = rssKB(relay.pid);
    // The default cap on waiting rooms per address is 16: take them all.
    const big = frame(2, Buffer.alloc(4 * 1024 * 1024, 1));
    const peers = [];
    for (let i = 0; i < 16; i++) {
      const c = await upgrade(relay.port, `big-${i}`);
      assert.equal(c.status, 101);
      await c.write(frame(2, Buffer.from([1])));
      c.write(big); // the relay may close before all of it is taken
      peers.push(c);
    }
    for (const [i, c] of peers.entries()) assert.ok(await c.closed(5000), `peer ${i} is closed`);
    const grown = rssKB(relay.pid) - before;
    assert.ok(grown < 8192, `RSS grew by ${grown} kB for 16 rooms`);
  }
);

relayTest(
  'a peer that fills its allowance and leaves frees its room at once, and its bytes go to no one',
  20000,
  async (relay) => {
    const a = await upgrade(relay.port, 'hit');
    // 40 KiB kept, then 25 KiB that no longer fit.
    await a.write(Buffer.concat([frame(2, Buffer.alloc(40 * 1024, 0xaa)), frame(2, Buffer.alloc(25 * 1024, 0xbb))]));
    assert.ok(await a.closed(5000), 'refused over its allowance');
    const b = await upgrade(relay.port, 'hit');
    assert.equal(await nextFrame(b, 300), null, 'the newcomer waits');
    const c = await upgrade(relay.port, 'hit');
    assert.match((await nextFrame(c))?.payload.toString() ?? '', /"client"/);
    assert.match((await nextFrame(b))?.payload.toString() ?? '', /"server"/);
    assert.equal(await nextFrame(c, 300), null, "none of the first peer's bytes reach anyone");
    b.destroy();
    c.destroy();
  }
);

relayTest('within the allowance a waiting peer may use it whole, across 64 messages', 20000, async (relay) => {
  const a = await upgrade(relay.port, 'full');
  const size = Math.floor(BUDGET / 64) - 64; // 64 messages that together take exactly the allowance
  const msgs = Array.from({ length: 64 }, (_, i) => Buffer.alloc(size, i));
  await a.write(Buffer.concat(msgs.map((m) => frame(2, m))));
  const b = await upgrade(relay.port, 'full');
  assert.match((await nextFrame(a))?.payload.toString() ?? '', /"server"/);
  assert.match((await nextFrame(b))?.payload.toString() ?? '', /"client"/);
  for (const [i, m] of msgs.entries()) assert.deepEqual((await nextFrame(b))?.payload, m, `message ${i}`);
  assert.equal(await until(() => a.ended, 300), false, 'the peer is still connected');
  a.destroy();
  b.destroy();
});
