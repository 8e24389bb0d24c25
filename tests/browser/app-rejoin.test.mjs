// Two pages with the real core heal a relay restart by themselves; nothing shows as sent that did not arrive.
// Against a relay that cuts every pair right after its handshake, they back off instead of handshaking every second.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { WebSocket, WebSocketServer } from 'ws';
import { launch, relayMissing, startRelay } from './lib/harness.mjs';
import {
  coreMissing,
  screenshots,
  startAppServer,
  startRelayAndBrowser,
  stopRelayAndBrowser,
  realGlue,
  realWasm,
} from './app-support.mjs';
import {
  bubbles,
  recordConnects,
  send,
  setUp,
  status,
  waitBubble,
  waitLobby,
  waitSecured,
  SECURED,
  WAITING,
  YOU_LEFT,
} from './lib/page.mjs';
import { gate } from '../lib/needs.mjs';

let browser;
let relay;
let assets;

/**
 * Opens the page in a fresh context, recording the joins the page starts (window.__connects).
 * @param {string} url
 * @param {() => void} [onSecured] called in Node each time the core tells the page "secured"
 */
async function person(url, onSecured) {
  const context = await browser.newContext();
  if (onSecured) await context.exposeBinding('__qmSecured', () => onSecured());
  await context.addInitScript(recordConnects);
  await context.addInitScript(() => {
    let emit;
    Object.defineProperty(window, 'korvexEmit', {
      configurable: true,
      set(fn) {
        emit = fn;
      },
      get() {
        return (
          emit &&
          ((...args) => {
            if (args[0] === 'status' && args[1] === 'secured' && window.__qmSecured) window.__qmSecured();
            return emit(...args);
          })
        );
      },
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  return { context, page, problems };
}

/** The texts a page shows with one kind of bubble, in order. */
async function texts(page, kind) {
  return (await bubbles(page)).filter((b) => b[0] === kind).map((b) => b[1]);
}

describe('healing a drop', { skip: gate(relayMissing(), coreMissing()) }, () => {
  before(async () => {
    ({ assets, relay, browser } = await startRelayAndBrowser());
  });
  after(async () => {
    await stopRelayAndBrowser({ assets, relay, browser });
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
      assert.ok(
        all.some((t) => /^Disconnected(: .*)?\.$/.test(t)),
        'the drop is noted'
      );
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
    const bobJoins = await bob.page.evaluate(() => window.__connects.length);
    const aliceJoins = await alice.page.evaluate(() => window.__connects.length);
    await bob.page.click('#disconnect');
    // The healed session was short, so the delay before this join follows the attempts before it.
    await alice.page.waitForFunction((n) => window.__connects.length > n, aliceJoins, { timeout: 40000 });
    await waitLobby(alice.page, WAITING);
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await bob.page.evaluate(() => window.__connects.length), bobJoins);
    assert.deepEqual(await status(bob.page, 'lobby-status'), { text: YOU_LEFT, kind: '' });
    assert.equal(await bob.page.isHidden('#rejoin-status'), true);

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
    await alice.context.close();
    await bob.context.close();
  });
});

/**
 * A stand-in relay on the page server's /ws: it pairs the first two sockets of a room as the real
 * relay does (same control messages, binary messages copied across) and ends each pair as soon as
 * both pages have said "secured", as a hostile relay or peer could every time.
 * @param {import('node:http').Server} server
 */
function cuttingRelay(server) {
  const wss = new WebSocketServer({ server, path: '/ws' });
  const waiting = new Map();
  const relay = { wss, pairs: 0, live: null };
  wss.on('connection', (ws, req) => {
    const room = new URL(req.url, 'http://x').searchParams.get('room');
    const first = waiting.get(room);
    if (!first) {
      waiting.set(room, ws);
      ws.on('close', () => {
        if (waiting.get(room) === ws) waiting.delete(room);
      });
      return;
    }
    waiting.delete(room);
    relay.pairs += 1;
    relay.live = { ends: [first, ws], secured: 0 };
    first.send('{"type":"paired","role":"server"}');
    ws.send('{"type":"paired","role":"client"}');
    for (const [from, to] of [
      [first, ws],
      [ws, first],
    ]) {
      from.on('message', (data, binary) => {
        if (binary && to.readyState === WebSocket.OPEN) to.send(data);
      });
      from.on('close', () => to.close());
    }
  });
  /** One page of the live pair is secured; the second one ends the pair. */
  relay.secured = () => {
    const pair = relay.live;
    if (!pair) return;
    pair.secured += 1;
    if (pair.secured < 2) return;
    relay.live = null;
    for (const end of pair.ends) end.close();
  };
  return relay;
}

describe('a relay that ends every pair right after its handshake', { skip: gate(coreMissing()) }, () => {
  let site;
  let cutter;
  before(async () => {
    site = await startAppServer({ glue: realGlue, wasm: fs.readFileSync(realWasm) });
    cutter = cuttingRelay(site.server);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    for (const ws of cutter?.wss.clients || []) ws.terminate();
    await new Promise((r) => (cutter ? cutter.wss.close(r) : r()));
    await site?.close();
  });

  test('each short session lengthens the wait before the next join, and the notes do not pile up', async () => {
    const ROUNDS = 5;
    let aliceSessions = 0;
    let reached;
    const enough = new Promise((resolve) => {
      reached = resolve;
    });
    const alice = await person(`${site.url}/app`, () => {
      aliceSessions += 1;
      if (aliceSessions === ROUNDS) reached();
      cutter.secured();
    });
    await setUp(alice.page, 'alice passphrase');
    const bob = await person(await alice.page.inputValue('#share-url'), () => cutter.secured());
    await setUp(bob.page, 'bob passphrase!');

    // Rejoins 1, 2, 4 and 8 s apart (jittered) lie well inside the deadline; at one a second it is reached sooner.
    let timer;
    await Promise.race([
      enough,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`only ${aliceSessions} sessions of ${ROUNDS} within 120 s`)), 120000);
      }),
    ]);
    clearTimeout(timer);
    // The cut that follows leaves the page counting down to its next join.
    const line = await (
      await alice.page.waitForFunction(
        () => {
          const text = document.getElementById('rejoin-text').textContent;
          return text.startsWith('Reconnecting in ') && text;
        },
        null,
        { timeout: 10000 }
      )
    ).jsonValue();
    const [, seconds, attempt] = /^Reconnecting in (\d+) s… \(attempt (\d+)\)$/.exec(line) || [];
    assert.equal(Number(attempt), ROUNDS, line);
    // The fifth short session in a row: 16 s, less at most a quarter, before the sixth join.
    assert.ok(Number(seconds) >= 12, line);
    assert.equal(await alice.page.evaluate(() => window.__connects.length), ROUNDS, 'one join per session');
    assert.equal(cutter.pairs, ROUNDS);

    // Two notes a round would be ten by now; one of each text is left.
    const notes = (await bubbles(alice.page)).map((b) => b[1]);
    assert.deepEqual(
      notes.filter((t) => t === SECURED),
      [SECURED]
    );
    assert.ok(
      notes.every((t) => t === SECURED || /^Disconnected(: .*)?\.$/.test(t)),
      notes.join(' | ')
    );
    assert.equal(new Set(notes).size, notes.length, notes.join(' | '));

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bob.problems, []);
    await alice.context.close();
    await bob.context.close();
  });
});
