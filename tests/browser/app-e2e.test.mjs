// Two people chat through a real quillmar-relay with the real core: links, fingerprints, messages, Leave, verification.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { relayMissing } from './lib/harness.mjs';
import { coreMissing, screenshots, startRelayAndBrowser, stopRelayAndBrowser } from './app-support.mjs';
import {
  bubbles,
  holdCore,
  openPage,
  recordConnects,
  reconnect,
  send,
  setUp,
  status,
  visibleViews,
  waitBubble,
  waitForUnlockScreen,
  waitLobby,
  waitLobbyError,
  waitSecured,
  FINGERPRINT,
  LOADING_CORE,
  PEER_LEFT,
  PIN_NOT_SAVED,
  SECURED,
  SELF,
  WAITING,
  YOU_LEFT,
} from './lib/page.mjs';
import { INVITE_FRAGMENT, relayPolicy, ROOM_CODE, roomOf } from './lib/sources.mjs';
import { CLOSED_BY_DISCONNECT } from './lib/core-contract.mjs';
import { gate } from '../lib/needs.mjs';

let browser;
let relay;
let assets;

/** Opens the page in a fresh context, recording every korvexConnect call the page makes into the core. */
const person = (url) => openPage(browser, url, { init: [recordConnects] });

describe('through the relay', { skip: gate(relayMissing(), coreMissing()) }, () => {
  before(async () => {
    ({ assets, relay, browser } = await startRelayAndBrowser());
  });
  after(async () => {
    await stopRelayAndBrowser({ assets, relay, browser });
  });

  // The page tests serve the page under the policy they read from relay/static_handler.h
  // (lib/sources.mjs); this is the relay itself sending it.
  test('the relay sends its pages and the core under the policy the page tests use', async () => {
    for (const file of ['app', 'app.js', 'glue.js', 'main.wasm']) {
      const res = await fetch(`${relay.url}/${file}`);
      await res.arrayBuffer();
      assert.equal(res.status, 200, file);
      assert.equal(res.headers.get('content-security-policy'), relayPolicy, file);
    }
  });

  test('two people chat through a shared link, leave, and reconnect', async () => {
    const alice = await person(`${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    const fragment = link.split('#')[1];
    const room = roomOf(fragment);
    assert.match(room, ROOM_CODE);
    assert.match(fragment, INVITE_FRAGMENT);
    assert.equal(link, `${relay.url}/app#${fragment}`);
    assert.deepEqual(await alice.page.evaluate(() => window.__connects), [
      [`ws://127.0.0.1:${relay.port}/ws`, room, ''],
    ]);
    await screenshots(alice.page, 'real-lobby');

    const bob = await person(link);
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.deepEqual(await bob.page.evaluate(() => window.__connects), [[`ws://127.0.0.1:${relay.port}/ws`, room, '']]);
    assert.equal(await bob.page.evaluate(() => location.hash), `#${fragment}`);
    const aliceFp = await alice.page.textContent('#local-fp');
    const bobFp = await bob.page.textContent('#local-fp');
    assert.match(aliceFp, FINGERPRINT);
    assert.notEqual(aliceFp, bobFp);
    assert.equal(await alice.page.textContent('#peer-fp'), bobFp);
    assert.equal(await bob.page.textContent('#peer-fp'), aliceFp);
    for (const p of [alice.page, bob.page]) {
      // The invitation link proved each to the other (invite.test.mjs).
      await p.waitForFunction(() => document.getElementById('verify-note').dataset.kind === 'verified');
      assert.deepEqual(await visibleViews(p), ['chat']);
    }

    await send(alice.page, 'hello bob');
    await waitBubble(alice.page, 'out', 'hello bob');
    await waitBubble(bob.page, 'in', 'hello bob');
    const markup = '<img src=x onerror="window.__pwned=1"> <b>not bold</b> & ünïcödé 🙂';
    await send(bob.page, markup);
    await waitBubble(alice.page, 'in', markup);
    assert.equal(await alice.page.$$eval('#messages img, #messages b', (e) => e.length), 0);
    assert.equal(await alice.page.evaluate(() => window.__pwned), undefined);
    await screenshots(alice.page, 'real-chat');

    // Bob leaves: his page keeps "You left", Alice learns that her peer left.
    await bob.page.click('#disconnect');
    assert.deepEqual(await status(bob.page, 'lobby-status'), { text: YOU_LEFT, kind: '' });
    assert.deepEqual((await bubbles(bob.page)).at(-1), ['sys', `Disconnected: ${CLOSED_BY_DISCONNECT}.`]);
    await waitLobby(alice.page, PEER_LEFT);
    assert.deepEqual(await visibleViews(alice.page), ['lobby']);

    // Both press Reconnect: the same room pairs them again, with the same identities.
    await reconnect(alice.page);
    await waitLobby(alice.page, WAITING);
    await reconnect(bob.page);
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    await send(bob.page, 'back again');
    await waitBubble(alice.page, 'in', 'back again');

    // Verification: Alice leaves and types Bob's fingerprint in upper case with spaces around it.
    await alice.page.click('#disconnect');
    await alice.page.fill('#expected', `  ${bobFp.toUpperCase()}  `);
    await alice.page.click('#reconnect');
    await waitLobby(bob.page, PEER_LEFT);
    await bob.page.click('#reconnect');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.equal(await alice.page.getAttribute('#verify-note', 'data-kind'), 'verified');
    assert.equal(
      await alice.page.textContent('#verify-note'),
      "✓ Verified — this is the peer whose fingerprint you entered. You're end-to-end encrypted."
    );
    assert.equal(await alice.page.textContent('#peer-fp'), bobFp);

    // A wrong expected fingerprint never shows the chat.
    await alice.page.click('#disconnect');
    await alice.page.fill('#expected', 'ffff-ffff-ffff-ffff');
    await alice.page.click('#reconnect');
    await bob.page.click('#reconnect');
    await waitLobbyError(alice.page);
    assert.deepEqual(await visibleViews(alice.page), ['lobby']);
    await waitLobbyError(bob.page);
    assert.deepEqual(await visibleViews(bob.page), ['lobby']);

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
    await alice.context.close();
    await bob.context.close();
  });

  // (That the waiting side refuses a peer other than the one it pinned is core.test.mjs's, on the same core.)
  test('your own second tab is refused as yourself on both tabs and never becomes the pin', async () => {
    const alice = await person(`${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    const room = roomOf(link);
    const bob = await person(link);
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    const aliceFp = await alice.page.textContent('#local-fp');
    const bobFp = await bob.page.textContent('#local-fp');
    await bob.page.click('#disconnect');
    await waitLobby(alice.page, PEER_LEFT);

    // A new conversation, opened by Alice in a second tab: refused as herself on both tabs, not pinned.
    await alice.page.click('#new-convo');
    await waitLobby(alice.page, WAITING);
    const link2 = await alice.page.inputValue('#share-url');
    const room2 = roomOf(link2);
    const tab = await alice.context.newPage();
    await tab.goto(link2);
    await waitForUnlockScreen(tab);
    await tab.fill('#pass', 'alice passphrase');
    await tab.click('#unlock-btn');
    assert.equal(await waitLobbyError(tab), SELF);
    assert.equal(await waitLobbyError(alice.page), SELF);
    const pins = JSON.parse(await tab.evaluate(() => localStorage.getItem('korvex.pins')));
    assert.deepEqual(Object.keys(pins), [`room:${room}`], 'no pin for the self-connected room');
    await tab.close();

    // So Bob is still welcome there.
    await reconnect(alice.page);
    await waitLobby(alice.page, WAITING);
    // Bob's page is unlocked already: the new fragment alone joins the room.
    await bob.page.goto(link2);
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.equal(await alice.page.textContent('#peer-fp'), bobFp);
    assert.equal(await bob.page.textContent('#peer-fp'), aliceFp);
    const after = JSON.parse(await alice.page.evaluate(() => localStorage.getItem('korvex.pins')));
    assert.deepEqual(Object.keys(after).sort(), [`room:${room}`, `room:${room2}`].sort());
    assert.equal(after[`room:${room2}`], after[`room:${room}`], 'both rooms pin Bob');
    assert.deepEqual(alice.problems, []);
    await alice.context.close();
    await bob.context.close();
  });

  test('odd text, a message over the limit and a full storage each leave the conversation going', async () => {
    const alice = await person(`${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    const bob = await person('about:blank');
    // Bob's storage already holds two rooms' pins and refuses the record from now on, as a full one does.
    await bob.context.addInitScript(() => {
      const set = Storage.prototype.setItem;
      if (localStorage.getItem('korvex.pins') === null)
        set.call(localStorage, 'korvex.pins', '{"room:p":"00","room:q":"11"}');
      Storage.prototype.setItem = function setItem(key, value) {
        if (key === 'korvex.pins') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        return set.call(this, key, value);
      };
    });
    await bob.page.goto(link);
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.deepEqual((await bubbles(bob.page)).slice(-2), [
      ['sys', SECURED],
      ['sys', PIN_NOT_SAVED(2)],
    ]);
    assert.deepEqual((await bubbles(alice.page)).slice(-1), [['sys', SECURED]]);

    // A lone surrogate is shown, sent and received as U+FFFD, the same on both ends.
    await alice.page.$eval('#msg', (e) => {
      e.value = 'x\uD800y \uDC00z';
    });
    await alice.page.press('#msg', 'Enter');
    await waitBubble(alice.page, 'out', 'x\uFFFDy \uFFFDz');
    await waitBubble(bob.page, 'in', 'x\uFFFDy \uFFFDz');

    // One byte over the limit: refused at the composer, the text kept, nothing sent.
    await alice.page.$eval('#msg', (e) => {
      e.value = 'a'.repeat(1048577);
    });
    await alice.page.press('#msg', 'Enter');
    assert.deepEqual(await status(alice.page, 'composer-status'), {
      text: 'Not sent: this message is 1,048,577 bytes, over the 1,048,576-byte limit. Shorten it or split it.',
      kind: 'err',
    });
    assert.equal((await alice.page.inputValue('#msg')).length, 1048577);
    await send(alice.page, 'still here');
    await waitBubble(bob.page, 'in', 'still here');
    assert.deepEqual(await visibleViews(alice.page), ['chat']);
    assert.deepEqual(await visibleViews(bob.page), ['chat']);
    assert.deepEqual([...alice.problems, ...bob.problems], []);
    await alice.context.close();
    await bob.context.close();
  });

  test('a slow core module: the setup form waits for it instead of failing', async () => {
    const { context, page } = await person('about:blank');
    const release = await holdCore(page);
    await page.goto(`${relay.url}/app`);
    await page.fill('#pass', 'a passphrase');
    await page.press('#pass', 'Enter');
    await page.waitForTimeout(300);
    assert.deepEqual(await status(page, 'unlock-status'), { text: LOADING_CORE, kind: '' });
    assert.equal(await page.isDisabled('#unlock-btn'), true);
    release();
    await setUp(page, 'a passphrase');
    assert.match(await page.textContent('#local-fp'), FINGERPRINT);
    await context.close();
  });

  test('a legacy identity keeps its fingerprint when it moves into the vault', async () => {
    const { context, page } = await person(`${relay.url}/app`);
    await waitForUnlockScreen(page);
    const made = await page.evaluate(() => window.korvexGenerateIdentity());
    await page.evaluate((hex) => localStorage.setItem('korvex.identity', hex.toUpperCase()), made.hex);
    await page.reload();
    await waitForUnlockScreen(page);
    assert.equal(await page.textContent('#unlock-title'), 'Protect this device');
    await setUp(page, 'legacy passphrase');
    assert.equal(await page.textContent('#local-fp'), made.fingerprint);
    assert.equal(await page.evaluate(() => localStorage.getItem('korvex.identity')), null);
    await context.close();
  });
});
