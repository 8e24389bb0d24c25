// First contact by invitation link, in real Chromium through the real relay: both people come out
// verified in either role, old room links still pair, and a relay in the middle is caught at both ends.
import { describe, before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { freePort, launch, relayMissing, startRelay } from './lib/harness.mjs';
import { coreMissing, screenshots, writeAssetDir } from './app-support.mjs';
import { openPage, setUp, textOf, unlock, waitLobby, waitLobbyError, waitSecured, WAITING } from './lib/page.mjs';
import { chatMissing, home, startChat } from '../chat/chatproc.mjs';
import { gate } from '../lib/needs.mjs';
import fs from 'node:fs';

const INVITE_LINK = /#([23456789abcdefghjkmnpqrstvwxyz]{15})~[A-Za-z0-9_-]{22}~[A-Za-z0-9_-]{22}$/;
const VERIFIED_LINK =
  '✓ Verified by your link — this is the person your invitation link went to (or came from). End-to-end encrypted.';
const NOT_SHOWN =
  '⚠ This person has not shown your link. They may use an older app, or they may not be the person you sent it to. ' +
  'Compare safety codes (under “Verify in person”) before you say anything private.';
const LINK_MISMATCH =
  'This link belongs to someone else: the person who answered is not the one who made the link. ' +
  'Nothing was sent to them and nothing was saved. Someone may be sitting in the middle; ask for a new link over another way.';

/**
 * A relay operator in the middle: passes everything to the real relay, but sends the n-th
 * WebSocket join of a room to the room "<room>-<n>", where the operator's own peers wait.
 * @param {number} relayPort
 */
async function roomSplittingProxy(relayPort) {
  const joins = new Map();
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    client.once('close', () => sockets.delete(client));
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      if (!head.includes('\r\n\r\n') && head.length < 16384) return;
      client.off('data', onData);
      let text = head.toString('latin1');
      text = text.replace(/^(GET \/ws\?room=)([^ &]+)/, (_, start, room) => {
        const n = (joins.get(room) || 0) + 1;
        joins.set(room, n);
        return `${start}${room}-${n}`;
      });
      const upstream = net.connect(relayPort, '127.0.0.1', () => {
        upstream.write(Buffer.from(text, 'latin1'));
        client.pipe(upstream).pipe(client);
      });
      sockets.add(upstream);
      upstream.once('close', () => sockets.delete(upstream));
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    };
    client.on('data', onData);
  });
  const port = await freePort();
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${port}`,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

/** The verification note under the peer's fingerprint. */
const verifyNote = (page) => textOf(page, 'verify-note');

/** Waits for a system note in the conversation. */
async function waitNote(page, text) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t),
    text,
    { timeout: 30000 }
  );
}

describe('invitation links', { skip: gate(relayMissing(), coreMissing(), chatMissing()) }, () => {
  let relay;
  let browser;
  let assets;
  const homes = [];
  before(async () => {
    assets = writeAssetDir();
    relay = await startRelay({ dir: assets });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    fs.rmSync(assets, { recursive: true, force: true });
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });

  test('inviter and joiner come out verified by link whichever arrives first', async () => {
    const alice = await openPage(browser, `${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    assert.match(link, INVITE_LINK);
    assert.ok(link.length < 120, `a link a phone can scan: ${link.length} characters`);

    // Alice waits, so she plays the server.
    const bob = await openPage(browser, link);
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    for (const p of [alice.page, bob.page]) {
      await p.waitForFunction((t) => document.getElementById('verify-note').textContent === t, VERIFIED_LINK);
    }
    await alice.page.click('.safety summary');
    await screenshots(alice.page, 'invite-verified');
    // Both see the same safety code.
    const code = await textOf(alice.page, 'safety-code');
    assert.match(code, /^(\d{5} ){7}\d{5}$/);
    assert.equal(await textOf(bob.page, 'safety-code'), code);
    // Checking it in person: a wrong code is refused, the right one (as typed or scanned) marks the peer.
    await bob.page.click('.safety summary');
    await bob.page.fill(
      '#safety-input',
      code.replace(/^\d/, (d) => String((Number(d) + 1) % 10))
    );
    await bob.page.click('#safety-check');
    assert.match(await textOf(bob.page, 'safety-status'), /^These codes differ/);
    await bob.page.fill('#safety-input', code.replaceAll(' ', ''));
    await bob.page.click('#safety-check');
    await bob.page.waitForFunction(() =>
      document.getElementById('verify-note').textContent.startsWith('✓ Verified in person')
    );

    // A new invitation, which Bob opens first: Alice then arrives second and plays the client.
    await alice.page.click('#disconnect');
    await alice.page.click('#new-convo');
    await waitLobby(alice.page, WAITING);
    const second = await alice.page.inputValue('#share-url');
    assert.match(second, INVITE_LINK);
    assert.notEqual(second, link);
    // Alice closes the page, so that Bob is the one who waits; her browser keeps the invitation.
    await alice.page.goto('about:blank');
    // Bob's page is unlocked already: the new fragment alone joins the room.
    await bob.page.goto(second);
    await waitLobby(bob.page, WAITING);
    await alice.page.goto(second);
    await unlock(alice.page, 'alice passphrase');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    for (const p of [alice.page, bob.page]) {
      await p.waitForFunction((t) => document.getElementById('verify-note').textContent === t, VERIFIED_LINK);
    }
    await alice.context.close();
    await bob.context.close();
  });

  test('an old room link and a pasted code still pair, trusted on first use', async () => {
    const carol = await openPage(browser, `${relay.url}/app#oldstyleroom2`);
    await setUp(carol.page, 'carol passphrase');
    await waitLobby(carol.page, WAITING);
    const dave = await openPage(browser, `${relay.url}/app#oldstyleroom2`);
    await setUp(dave.page, 'dave passphrase');
    await Promise.all([waitSecured(carol.page), waitSecured(dave.page)]);
    assert.match(await verifyNote(carol.page), /^🔒 Connected and end-to-end encrypted/);
    await carol.context.close();
    await dave.context.close();
  });

  test('a link with one changed character of the commitment is refused, and nothing is pinned', async () => {
    const alice = await openPage(browser, `${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    const [room, commitment, secret] = link.split('#')[1].split('~');
    const changed = (commitment[0] === 'A' ? 'B' : 'A') + commitment.slice(1);
    const bob = await openPage(browser, `${relay.url}/app#${room}~${changed}~${secret}`);
    await setUp(bob.page, 'bob passphrase!');
    assert.equal(await waitLobbyError(bob.page), LINK_MISMATCH);
    assert.equal(await bob.page.evaluate(() => localStorage.getItem('korvex.pins')), null);
    await alice.context.close();
    await bob.context.close();
  });

  test('a relay that runs a handshake of its own with each person is caught at both ends', async () => {
    const proxy = await roomSplittingProxy(relay.port);
    const middle = [];
    try {
      const alice = await openPage(browser, `${proxy.url}/app`);
      await setUp(alice.page, 'alice passphrase');
      await waitLobby(alice.page, WAITING);
      const link = await alice.page.inputValue('#share-url');
      const room = INVITE_LINK.exec(link)[1];
      // The operator's own peers, with identities of their own, in the rooms it sends each person to.
      for (const n of [1, 2]) {
        const h = home();
        homes.push(h);
        middle.push(startChat(h, ['-relay', `${relay.wsUrl}/ws`, `${room}-${n}`]));
      }
      // Alice's join went to "<room>-1": the operator's peer there cannot show her link.
      await waitSecured(alice.page);
      await waitNote(alice.page, NOT_SHOWN);
      assert.notEqual(await verifyNote(alice.page), VERIFIED_LINK);
      // Bob's join goes to "<room>-2": he refuses the operator's identity before revealing his.
      const bob = await openPage(browser, link);
      await setUp(bob.page, 'bob passphrase!');
      assert.equal(await waitLobbyError(bob.page), LINK_MISMATCH);
      assert.equal(await bob.page.evaluate(() => localStorage.getItem('korvex.pins')), null);
      await screenshots(bob.page, 'invite-relay-caught');
      await alice.context.close();
      await bob.context.close();
    } finally {
      for (const m of middle) m.kill();
      proxy.close();
    }
  });
});
