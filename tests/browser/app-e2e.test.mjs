// Two people chat through a real quillmar-relay with the real core: links, fingerprints, messages, Leave, verification.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startRelay, relayBuilt } from './lib/harness.mjs';
import {
  launch, setUp, status, bubbles, visibleViews, screenshots, writeAssetDir, realCoreBuilt, waitForUnlockScreen,
} from './app-support.mjs';

const SECURED = 'Secure channel established.';
const WAITING = 'Waiting for your peer to open your link… keep this page open.';
const stackReady = relayBuilt() && realCoreBuilt();

let browser;
let relay;
let assets;

/**
 * Opens the page in a fresh context, recording every korvexConnect call the page makes into the core.
 * @param {string} url
 */
async function person(url) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__connects = [];
    let real;
    // The core installs korvexConnect on the global object; wrap whatever it installs.
    Object.defineProperty(window, 'korvexConnect', {
      configurable: true,
      set(fn) { real = fn; },
      get() {
        return real && ((...args) => { window.__connects.push(args.map(String)); return real(...args); });
      },
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  return { context, page, problems };
}

/** Waits until the page shows the chat with the "secured" note as its latest system bubble. */
async function waitSecured(page, count = 1) {
  await page.waitForFunction((n) => [...document.querySelectorAll('#messages .bubble')]
    .filter((b) => b.textContent === 'Secure channel established.').length >= n &&
    !document.getElementById('chat').hidden, count, { timeout: 20000 });
}

/** Waits for a bubble with exactly this kind and text. */
async function waitBubble(page, kind, text) {
  await page.waitForFunction(([k, t]) => [...document.querySelectorAll('#messages .bubble')]
    .some((b) => b.dataset.kind === k && b.textContent === t), [kind, text], { timeout: 10000 });
}

/** Waits for a lobby status text. */
async function waitLobby(page, text) {
  await page.waitForFunction((t) => document.getElementById('lobby-status').textContent === t, text, { timeout: 10000 });
}

async function send(page, text) {
  await page.fill('#msg', text);
  await page.press('#msg', 'Enter');
}

describe('through the relay', { skip: !stackReady && 'needs quillmar-relay and the core build' }, () => {
  before(async () => {
    assets = writeAssetDir();
    relay = await startRelay({ dir: assets });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    if (assets) fs.rmSync(assets, { recursive: true, force: true });
  });

  test('two people chat through a shared link, leave, and reconnect', async () => {
    const alice = await person(`${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    await waitLobby(alice.page, WAITING);
    const link = await alice.page.inputValue('#share-url');
    const room = link.split('#')[1];
    assert.match(room, /^[23456789abcdefghjkmnpqrstvwxyz]{15}$/);
    assert.equal(link, `${relay.url}/app#${room}`);
    assert.deepEqual(await alice.page.evaluate(() => window.__connects), [[`ws://127.0.0.1:${relay.port}/ws`, room, '']]);
    await screenshots(alice.page, 'real-lobby');

    const bob = await person(link);
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.deepEqual(await bob.page.evaluate(() => window.__connects), [[`ws://127.0.0.1:${relay.port}/ws`, room, '']]);
    assert.equal(await bob.page.evaluate(() => location.hash), `#${room}`);
    const aliceFp = await alice.page.textContent('#local-fp');
    const bobFp = await bob.page.textContent('#local-fp');
    assert.match(aliceFp, /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/);
    assert.notEqual(aliceFp, bobFp);
    assert.equal(await alice.page.textContent('#peer-fp'), bobFp);
    assert.equal(await bob.page.textContent('#peer-fp'), aliceFp);
    for (const p of [alice.page, bob.page]) {
      assert.equal(await p.getAttribute('#verify-note', 'data-kind'), 'tofu');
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
    assert.deepEqual(await status(bob.page, 'lobby-status'),
      { text: 'You left. Share the link to reconnect, or start a new conversation.', kind: '' });
    assert.match((await bubbles(bob.page)).at(-1)[1], /^Disconnected(: .*)?\.$/);
    await waitLobby(alice.page, 'Your peer left. Share the link again to reconnect, or start a new conversation.');
    assert.deepEqual(await visibleViews(alice.page), ['lobby']);

    // Both press Reconnect: the same room pairs them again, with the same identities.
    await alice.page.click('summary');
    await alice.page.click('#reconnect');
    await waitLobby(alice.page, WAITING);
    await bob.page.click('summary');
    await bob.page.click('#reconnect');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    await send(bob.page, 'back again');
    await waitBubble(alice.page, 'in', 'back again');

    // Verification: Alice leaves and types Bob's fingerprint in upper case with spaces around it.
    await alice.page.click('#disconnect');
    await alice.page.fill('#expected', `  ${bobFp.toUpperCase()}  `);
    await alice.page.click('#reconnect');
    await waitLobby(bob.page, 'Your peer left. Share the link again to reconnect, or start a new conversation.');
    await bob.page.click('#reconnect');
    await Promise.all([waitSecured(alice.page), waitSecured(bob.page)]);
    assert.equal(await alice.page.getAttribute('#verify-note', 'data-kind'), 'verified');
    assert.equal(await alice.page.textContent('#verify-note'),
      "✓ Verified — this is the peer whose fingerprint you entered. You're end-to-end encrypted.");
    assert.equal(await alice.page.textContent('#peer-fp'), bobFp);

    // A wrong expected fingerprint never shows the chat.
    await alice.page.click('#disconnect');
    await alice.page.fill('#expected', 'ffff-ffff-ffff-ffff');
    await alice.page.click('#reconnect');
    await bob.page.click('#reconnect');
    await alice.page.waitForFunction(() => document.getElementById('lobby-status').dataset.kind === 'err',
      null, { timeout: 20000 });
    assert.deepEqual(await visibleViews(alice.page), ['lobby']);
    await bob.page.waitForFunction(() => document.getElementById('lobby-status').dataset.kind === 'err',
      null, { timeout: 20000 });
    assert.deepEqual(await visibleViews(bob.page), ['lobby']);

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
    await alice.context.close();
    await bob.context.close();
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
