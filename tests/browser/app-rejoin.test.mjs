// Two pages with the real core heal a relay restart by themselves; nothing shows as sent that did not arrive.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startRelay, relayBuilt } from './lib/harness.mjs';
import { launch, setUp, status, bubbles, screenshots, writeAssetDir, realCoreBuilt } from './app-support.mjs';

const SECURED = 'Secure channel established.';
const stackReady = relayBuilt() && realCoreBuilt();

let browser;
let relay;
let assets;

/** Opens the page in a fresh context, counting the joins the page starts. */
async function person(url) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__joins = 0;
    let real;
    Object.defineProperty(window, 'korvexConnect', {
      configurable: true,
      set(fn) { real = fn; },
      get() { return real && ((...args) => { window.__joins += 1; return real(...args); }); },
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  return { context, page, problems };
}

/** Waits for the chat with at least n "secured" notes in the kept conversation. */
async function waitSecured(page, n) {
  await page.waitForFunction((want) => !document.getElementById('chat').hidden &&
    [...document.querySelectorAll('#messages .bubble')].filter((b) => b.textContent === 'Secure channel established.')
      .length >= want, n, { timeout: 40000 });
}

async function waitBubble(page, kind, text) {
  await page.waitForFunction(([k, t]) => [...document.querySelectorAll('#messages .bubble')]
    .some((b) => b.dataset.kind === k && b.textContent === t), [kind, text], { timeout: 10000 });
}

async function send(page, text) {
  await page.fill('#msg', text);
  await page.press('#msg', 'Enter');
}

/** The texts a page shows with one kind of bubble, in order. */
async function texts(page, kind) {
  return (await bubbles(page)).filter((b) => b[0] === kind).map((b) => b[1]);
}

describe('healing a drop', { skip: !stackReady && 'needs quillmar-relay and the core build' }, () => {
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

  test('both pages rejoin after the relay restarts on its port; Leave then stops rejoining', async () => {
    const alice = await person(`${relay.url}/app`);
    await setUp(alice.page, 'alice passphrase');
    const bob = await person(await alice.page.inputValue('#share-url'));
    await setUp(bob.page, 'bob passphrase!');
    await Promise.all([waitSecured(alice.page, 1), waitSecured(bob.page, 1)]);
    await send(alice.page, 'before the drop');
    await waitBubble(bob.page, 'in', 'before the drop');

    const port = relay.port;
    await relay.stop();
    await Promise.all([alice.page, bob.page].map((p) => p.waitForSelector('#rejoin-status:not([hidden])')));
    await screenshots(alice.page, 'real-reconnecting');
    relay = await startRelay({ dir: assets, port });
    await Promise.all([waitSecured(alice.page, 2), waitSecured(bob.page, 2)]);
    for (const p of [alice.page, bob.page]) {
      assert.equal(await p.isHidden('#rejoin-status'), true);
      const all = (await bubbles(p)).map((b) => b[1]);
      assert.ok(all.includes('before the drop'), 'the conversation stays on screen');
      assert.ok(all.some((t) => /^Disconnected(: .*)?\.$/.test(t)), 'the drop is noted');
    }

    await send(alice.page, 'after the heal');
    await send(bob.page, 'heard you');
    await waitBubble(bob.page, 'in', 'after the heal');
    await waitBubble(alice.page, 'in', 'heard you');
    // Every text shown as sent arrived, in order, and nothing else did.
    assert.deepEqual(await texts(alice.page, 'out'), await texts(bob.page, 'in'));
    assert.deepEqual(await texts(bob.page, 'out'), await texts(alice.page, 'in'));
    assert.deepEqual(await texts(alice.page, 'out'), ['before the drop', 'after the heal']);

    // Bob leaves: his page stays out; Alice's rejoins the room and waits for him.
    const bobJoins = await bob.page.evaluate(() => window.__joins);
    const aliceJoins = await alice.page.evaluate(() => window.__joins);
    await bob.page.click('#disconnect');
    await alice.page.waitForFunction((n) => window.__joins > n, aliceJoins, { timeout: 5000 });
    await alice.page.waitForFunction(() => document.getElementById('lobby-status').textContent ===
      'Waiting for your peer to open your link… keep this page open.', null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await bob.page.evaluate(() => window.__joins), bobJoins);
    assert.deepEqual(await status(bob.page, 'lobby-status'),
      { text: 'You left. Share the link to reconnect, or start a new conversation.', kind: '' });
    assert.equal(await bob.page.isHidden('#rejoin-status'), true);

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
    await alice.context.close();
    await bob.context.close();
  });
});
