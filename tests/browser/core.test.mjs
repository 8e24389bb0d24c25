// The client core in Chromium: boot under the relay's policy, identities, room joins, sessions and pins,
// with two or three real pages talking through the real relay; and the page tests' scripted core held
// to the same table of calls as the real one (lib/core-contract.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { launchBrowser, relayMissing, serveDirectory, startRelay } from './lib/harness.mjs';
import { coreMissing, emptyWasm, fakeGlue, realGlue, realWasm } from './app-support.mjs';
import { runCoreContract } from './lib/core-contract.mjs';
import { loadRejoinPolicy } from './lib/rejoin-policy.mjs';
import { SELF, watchProblems } from './lib/page.mjs';
import { gate } from '../lib/needs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = gate(coreMissing(), relayMissing());

/**
 * A page per boot mode: hosted (streamed fetch with integrity), bundle (base64), and a wrong
 * integrity value; the real core, or the given glue and module.
 */
function makeFixture(core = { glue: fs.readFileSync(realGlue), wasm: fs.readFileSync(realWasm) }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-core-'));
  fs.writeFileSync(path.join(dir, 'glue.js'), core.glue);
  fs.writeFileSync(path.join(dir, 'main.wasm'), core.wasm);
  fs.copyFileSync(path.join(here, 'core_fixture/page.js'), path.join(dir, 'page.js'));
  const wasm = core.wasm;
  const sri = `sha384-${crypto.createHash('sha384').update(wasm).digest('base64')}`;
  const html = (head, scripts) =>
    `<!doctype html><html><head><meta charset="utf-8">${head}<title>core</title></head>` +
    `<body>${scripts.map((s) => `<script src="${s}"></script>`).join('')}</body></html>`;
  fs.writeFileSync(
    path.join(dir, 'index.html'),
    html(`<meta name="wasm-integrity" content="${sri}">`, ['glue.js', 'page.js'])
  );
  fs.writeFileSync(path.join(dir, 'plain.html'), html('', ['glue.js', 'page.js']));
  fs.writeFileSync(path.join(dir, 'wasm_b64.js'), `window.KORVEX_WASM_B64 = "${wasm.toString('base64')}";\n`);
  fs.writeFileSync(path.join(dir, 'bundle.html'), html('', ['wasm_b64.js', 'glue.js', 'page.js']));
  const wrong = `sha384-${crypto.createHash('sha384').update('not the module').digest('base64')}`;
  fs.writeFileSync(
    path.join(dir, 'badsri.html'),
    html(`<meta name="wasm-integrity" content="${wrong}">`, ['glue.js', 'page.js'])
  );
  return dir;
}

/** Opens a page and waits until the core said "ready" (or the boot failed). */
async function openCore(context, url) {
  const page = await context.newPage();
  page.consoleErrors = watchProblems(page);
  await page.goto(url);
  await page.waitForFunction(() => window.coreReadyAt !== null || window.coreBootError !== null);
  return page;
}

const eventsOf = (page) => page.evaluate(() => window.coreEvents);

// The page's rejoin decision (web/src/app/reconnect.js), held here to the kinds the real core gives
// its failures: a kind the core renames, or a failure that changes kind, shows here.
const rejoinWorthTrying = loadRejoinPolicy();

/** Checks the last event, a real failure, and what the page would do after it. */
function assertFailure(event, want, rejoins, label) {
  assert.deepEqual(event, want, label);
  assert.equal(rejoinWorthTrying(event[3]), rejoins, `${label}: rejoin after ${JSON.stringify(event.slice(2))}`);
}

/** Waits for an event whose leading items equal `want` (e.g. ['status', 'secured']). */
async function waitFor(page, want, timeout = 20000) {
  await page.waitForFunction((w) => window.coreEvents.some((e) => w.every((x, i) => e[i] === x)), want, { timeout });
}

/** The events after "ready" that describe a join or a session (not messages). */
async function progress(page) {
  return (await eventsOf(page)).filter((e) => e[0] === 'status' || e[0] === 'peer' || e[0] === 'error');
}

async function generate(page) {
  return page.evaluate(() => window.korvexGenerateIdentity());
}

async function connect(page, relay, room, expected = '') {
  await page.evaluate(([r, m, x]) => window.korvexConnect(r, m, x), [relay, room, expected]);
}

let roomSeq = 0;
const newRoom = (tag) => `${tag}-${process.pid}-${++roomSeq}`;

describe('client core in the browser', { skip }, () => {
  let relay;
  let browser;
  let closeBrowser;
  let fixture;
  let wsRelay;

  before(async () => {
    fixture = makeFixture();
    relay = await startRelay({ dir: fixture });
    wsRelay = `${relay.wsUrl}/ws`;
    ({ browser, close: closeBrowser } = await launchBrowser());
  });
  after(async () => {
    await closeBrowser?.();
    await relay?.stop();
    if (fixture) fs.rmSync(fixture, { recursive: true, force: true });
  });

  // Two fresh pages (separate storage), each with a new identity.
  async function pair() {
    const pages = [];
    for (let i = 0; i < 2; i++) {
      const context = await browser.newContext();
      const page = await openCore(context, `${relay.url}/index.html`);
      const id = await generate(page);
      pages.push({ context, page, id });
    }
    return pages;
  }

  // A joins first (the relay makes it the server), then B (the client).
  async function join(a, b, room, expA = '', expB = '') {
    await connect(a.page, wsRelay, room, expA);
    await waitFor(a.page, ['status', 'waiting']);
    await connect(b.page, wsRelay, room, expB);
  }

  test('boots from a streamed fetch with integrity and from base64 bytes, under the relay policy', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    for (const file of ['index.html', 'bundle.html']) {
      const page = await openCore(context, `${relay.url}/${file}`);
      const got = await page.evaluate(() => ({
        error: window.coreBootError,
        events: window.coreEvents,
        ms: window.coreReadyAt - window.coreBootStart,
        globals: [
          'korvexGenerateIdentity',
          'korvexLoadIdentity',
          'korvexConnect',
          'korvexSend',
          'korvexDisconnect',
        ].map((n) => typeof window[n]),
      }));
      assert.equal(got.error, null, file);
      assert.deepEqual(got.events, [['ready']], file);
      assert.deepEqual(got.globals, Array(5).fill('function'), file);
      // A policy violation (an eval, an inline script) is reported as a console error.
      assert.deepEqual(
        page.consoleErrors.filter((m) => !m.startsWith('Failed to load resource')),
        [],
        file
      );
      t.diagnostic(`${file}: script start to "ready" ${got.ms.toFixed(1)} ms`);
    }
    const bad = await openCore(context, `${relay.url}/badsri.html`);
    const failed = await bad.evaluate(() => ({ error: window.coreBootError, events: window.coreEvents }));
    assert.notEqual(failed.error, null);
    assert.deepEqual(failed.events, []);
  });

  test('the idle warm-up leaves no trace: no event, no identity, no pin, no socket', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    await context.addInitScript(() => {
      window.socketsMade = 0;
      const Real = window.WebSocket;
      // biome-ignore lint/complexity/useArrowFunction: the core calls it with new, which an arrow function refuses
      window.WebSocket = function (...args) {
        window.socketsMade++;
        return new Real(...args);
      };
    });
    const page = await openCore(context, `${relay.url}/index.html`);
    await page.waitForFunction(() => performance.getEntriesByName('korvex:idle:qmWarmHandshake').length === 1, null, {
      timeout: 20000,
    });
    assert.deepEqual(
      await page.evaluate(() => ({
        sockets: window.socketsMade,
        storage: localStorage.length,
        warmGlobal: typeof window.qmWarmHandshake,
      })),
      { sockets: 0, storage: 0, warmGlobal: 'undefined' }
    );
    // The warm-up's throwaway identities never become the page's.
    await connect(page, wsRelay, 'room');
    assert.deepEqual(await eventsOf(page), [['ready'], ['error', 'call korvexInit first']]);
    assert.deepEqual(page.consoleErrors, []);
  });

  test('the calls the page relies on give the results and events of the table in lib/core-contract.mjs', async (t) => {
    const context = await browser.newContext();
    const peerContext = await browser.newContext();
    t.after(() => Promise.all([context.close(), peerContext.close()]));
    const page = await openCore(context, `${relay.url}/index.html`);
    await runCoreContract(page, {
      relay: wsRelay,
      room: newRoom('contract-pending'),
      async secure() {
        const room = newRoom('contract');
        await connect(page, wsRelay, room);
        await waitFor(page, ['status', 'waiting']);
        const peer = await openCore(peerContext, `${relay.url}/index.html`);
        const { fingerprint } = await generate(peer);
        await connect(peer, wsRelay, room);
        await Promise.all([waitFor(page, ['status', 'secured']), waitFor(peer, ['status', 'secured'])]);
        return fingerprint;
      },
    });
    assert.deepEqual(page.consoleErrors, []);
  });

  test('two pages converse through the relay; a third is turned away', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const room = newRoom('talk');
    // A send from inside the "secured" handler comes before the session is registered: dropped.
    for (const p of [a, b]) {
      await p.page.evaluate(() => {
        window.onCoreEvent = (name, state) => {
          if (name === 'status' && state === 'secured') window.korvexSend('too early');
        };
      });
    }
    await join(a, b, room);
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);

    assert.deepEqual(await progress(a.page), [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'server'],
      ['peer', b.id.fingerprint, 'tofu'],
      ['status', 'secured', 'server'],
    ]);
    assert.deepEqual(await progress(b.page), [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'client'],
      ['peer', a.id.fingerprint, 'tofu'],
      ['status', 'secured', 'client'],
    ]);
    const times = await Promise.all(
      [a.page, b.page].map((p) => p.evaluate(() => window.coreEvents.map((e, i) => [e, window.coreEventTimes[i]])))
    );
    const at = (list, state) => list.find(([e]) => e[0] === 'status' && e[1] === state)[1];
    const handshakeMs = Math.max(at(times[0], 'secured'), at(times[1], 'secured')) - at(times[1], 'paired');
    t.diagnostic(
      `handshake between two pages on loopback: ${handshakeMs.toFixed(1)} ms (from the client's "paired" to both "secured")`
    );

    // The outgoing event arrives while korvexSend runs.
    const during = await a.page.evaluate(() => {
      const before = window.coreEvents.length;
      window.korvexSend('hello <b>&</b> ☃');
      return window.coreEvents.slice(before);
    });
    assert.deepEqual(during, [['message', 'hello <b>&</b> ☃', 'out']]);
    await waitFor(b.page, ['message', 'hello <b>&</b> ☃', 'in']);

    // Twenty texts issued at once arrive in order.
    const texts = Array.from({ length: 20 }, (_, i) => `burst ${i}`);
    await b.page.evaluate((list) => {
      for (const x of list) window.korvexSend(x);
    }, texts);
    await waitFor(a.page, ['message', 'burst 19', 'in']);
    const inbound = (await eventsOf(a.page)).filter((e) => e[0] === 'message' && e[2] === 'in').map((e) => e[1]);
    assert.deepEqual(inbound, texts);
    const outbound = (await eventsOf(b.page)).filter((e) => e[0] === 'message' && e[2] === 'out').map((e) => e[1]);
    assert.deepEqual(outbound, texts);
    for (const p of [a, b]) {
      assert.ok(!(await eventsOf(p.page)).some((e) => e[1] === 'too early'));
    }

    // A third page in the same room.
    const c = await browser.newContext();
    t.after(() => c.close());
    const third = await openCore(c, `${relay.url}/index.html`);
    await generate(third);
    await connect(third, wsRelay, room);
    await waitFor(third, ['status', 'error']);
    const full = await progress(third);
    assert.deepEqual(full.slice(0, -1), [
      ['status', 'connecting'],
      ['status', 'waiting'],
    ]);
    assertFailure(full.at(-1), ['status', 'error', 'relay: room is full', 'room-full'], false, 'a third person');

    // Leaving: "closed" arrives during korvexDisconnect; the peer sees its channel end.
    const leaving = await a.page.evaluate(() => {
      const before = window.coreEvents.length;
      window.korvexDisconnect();
      return window.coreEvents.slice(before);
    });
    assert.equal(leaving.length, 1);
    assert.equal(leaving[0][0], 'status');
    assert.equal(leaving[0][1], 'closed');
    await waitFor(b.page, ['status', 'closed']);
    // No session is current any more: sends are dropped silently.
    const afterClose = await a.page.evaluate(() => {
      const before = window.coreEvents.length;
      window.korvexSend('nobody');
      window.korvexDisconnect();
      return window.coreEvents.slice(before);
    });
    assert.deepEqual(afterClose, []);

    // Both roles pinned their peer; each record holds exactly that pin.
    const records = await Promise.all(
      [a.page, b.page].map((p) => p.evaluate(() => localStorage.getItem('korvex.pins')))
    );
    const pins = records.map((r) => JSON.parse(r));
    for (const p of pins) {
      assert.deepEqual(Object.keys(p), [`room:${room}`]);
      assert.match(p[`room:${room}`], /^[0-9a-f]{3208}$/);
    }
    assert.notEqual(pins[0][`room:${room}`], pins[1][`room:${room}`]);
  });

  // The relay picks the roles: a relay in the middle would hand the side that holds the pin
  // the server role. The waiting side checks its pin as well as the joining side does.
  test('the waiting side refuses a different peer, and still pairs with one that does not pin', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const room = newRoom('wait-pin');
    await join(a, b, room);
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);
    await a.page.evaluate(() => window.korvexDisconnect());
    await waitFor(b.page, ['status', 'closed']);
    const pinned = await a.page.evaluate(() => localStorage.getItem('korvex.pins'));

    // Someone else joins the room while A waits: A (the server) refuses it before s2.
    const y = await browser.newContext();
    t.after(() => y.close());
    const other = await openCore(y, `${relay.url}/index.html`);
    const yid = await generate(other);
    await a.page.evaluate(() => {
      window.coreEvents.length = 0;
    });
    await join(a, { page: other }, room);
    await Promise.all([waitFor(a.page, ['status', 'error']), waitFor(other, ['status', 'error'])]);
    const refused = await progress(a.page);
    assert.deepEqual(refused.slice(0, -1), [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'server'],
    ]);
    assertFailure(
      refused.at(-1),
      [
        'status',
        'error',
        `securechannel: client rejected by policy: securechannel: IDENTITY CHANGED for "room:${room}" — ` +
          `pinned ${b.id.fingerprint}, presented ${yid.fingerprint}; refusing to connect (possible man-in-the-middle; verify out of band)`,
        'identity-changed',
      ],
      false,
      'another identity, refused as server'
    );
    assert.ok(!(await eventsOf(other)).some((e) => e[0] === 'peer'));
    assert.equal(await a.page.evaluate(() => localStorage.getItem('korvex.pins')), pinned);

    // A joining peer that checks a fingerprint given in advance pins nothing; the waiting side
    // pins it on first use and they pair as before.
    const fresh = newRoom('no-pin');
    await join(a, { page: other }, fresh, '', a.id.fingerprint);
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(other, ['status', 'secured'])]);
    assert.deepEqual((await progress(other)).at(-2), ['peer', a.id.fingerprint, 'verified']);
    assert.equal(
      JSON.parse(await a.page.evaluate(() => localStorage.getItem('korvex.pins')))[`room:${fresh}`].length,
      3208
    );
    // (Y pinned A when it joined the first room; it pinned nothing for this one.)
    const yPins = JSON.parse(await other.evaluate(() => localStorage.getItem('korvex.pins')));
    assert.deepEqual(Object.keys(yPins), [`room:${room}`]);
  });

  test('a message over the limit is dropped with a notice, and the session goes on', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    await join(a, b, newRoom('big'));
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);
    const LIMIT = 1048576;
    // The limit counts UTF-8 bytes: 349,526 three-byte characters are 1,048,578 bytes.
    const cases = [
      { unit: 'a', count: LIMIT + 1, bytes: LIMIT + 1 },
      { unit: '☃', count: 349526, bytes: 1048578 },
    ];
    for (const c of cases) {
      const during = await b.page.evaluate(
        ([unit, count]) => {
          const before = window.coreEvents.length;
          window.korvexSend(unit.repeat(count));
          return window.coreEvents.slice(before).map((e) => e.map((x) => (x.length > 100 ? `<${x.length}>` : x)));
        },
        [c.unit, c.count]
      );
      assert.deepEqual(during, [['notice', 'message-too-large', String(c.bytes)]], c.unit);
    }
    // Exactly the limit still goes through, and so does the next small message.
    await b.page.evaluate((n) => {
      window.korvexSend('b'.repeat(n));
      window.korvexSend('after');
    }, LIMIT);
    await waitFor(a.page, ['message', 'after', 'in']);
    const inbound = (await eventsOf(a.page)).filter((e) => e[0] === 'message').map((e) => e[1].length);
    assert.deepEqual(inbound, [LIMIT, 5]);
    for (const p of [a, b]) assert.ok(!(await eventsOf(p.page)).some((e) => e[1] === 'closed'));
  });

  test('a pin the full storage refuses is reported after the session is secured', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const kept = await b.page.evaluate(() => {
      localStorage.setItem('korvex.pins', JSON.stringify({ 'room:p': 'aa', 'room:q': 'bb' }));
      // Fill what is left of this origin's storage, large pieces first.
      let i = 0;
      for (let size = 1 << 20; size >= 1; size >>= 1) {
        for (;;) {
          try {
            localStorage.setItem(`fill${i++}`, 'x'.repeat(size));
          } catch {
            break;
          }
        }
      }
      return localStorage.getItem('korvex.pins');
    });
    await join(a, b, newRoom('full'));
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);
    await waitFor(b.page, ['notice']);
    assert.deepEqual(
      (await eventsOf(b.page)).slice(-3).map((e) => e.slice(0, 3)),
      [
        ['peer', a.id.fingerprint, 'tofu'],
        ['status', 'secured', 'client'],
        ['notice', 'pin-not-saved', '2'],
      ]
    );
    assert.equal(await b.page.evaluate(() => localStorage.getItem('korvex.pins')), kept);
    assert.ok(!(await eventsOf(a.page)).some((e) => e[0] === 'notice'));
    // The conversation itself goes on.
    await b.page.evaluate(() => window.korvexSend('still here'));
    await waitFor(a.page, ['message', 'still here', 'in']);
  });

  test('the identity export leaves no copy in the module memory', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    const one = await openCore(context, `${relay.url}/index.html`);
    const id = await generate(one);
    const two = await openCore(context, `${relay.url}/index.html`);
    const loaded = await two.evaluate((h) => window.korvexLoadIdentity(h), id.hex);
    assert.equal(loaded.fingerprint, id.fingerprint);
    // Any 48-digit piece of the hex export would be a leftover copy.
    for (const [page, label] of [
      [one, 'generate'],
      [two, 'load'],
    ]) {
      const found = await page.evaluate(
        (hex) => [0, 72, 144].filter((at) => window.coreMemoryHolds(hex.slice(at, at + 48))),
        id.hex
      );
      assert.deepEqual(found, [], label);
    }
  });

  test('pins survive a reload, and a new identity under a pinned room is refused', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const room = newRoom('pin');
    const ends = async () =>
      Promise.all([waitFor(a.page, ['status', 'closed']), waitFor(b.page, ['status', 'closed'])]);

    await join(a, b, room);
    await waitFor(b.page, ['status', 'secured']);
    const pinned = await b.page.evaluate(() => localStorage.getItem('korvex.pins'));
    await a.page.evaluate(() => window.korvexDisconnect());
    await ends();

    // Both reload and restore their identities; the pin is read back and matches.
    for (const p of [a, b]) {
      await p.page.reload();
      await p.page.waitForFunction(() => window.coreReadyAt !== null);
      await p.page.evaluate((h) => window.korvexLoadIdentity(h), p.id.hex);
    }
    await join(a, b, room);
    await waitFor(b.page, ['status', 'secured']);
    assert.deepEqual((await progress(b.page)).slice(-2), [
      ['peer', a.id.fingerprint, 'tofu'],
      ['status', 'secured', 'client'],
    ]);
    await b.page.evaluate(() => window.korvexDisconnect());
    await ends();

    // The server comes back with another identity: the client refuses it.
    await a.page.reload();
    await a.page.waitForFunction(() => window.coreReadyAt !== null);
    const changed = await generate(a.page);
    await b.page.evaluate(() => {
      window.coreEvents.length = 0;
    });
    await join(a, b, room);
    await waitFor(b.page, ['status', 'error']);
    const changedSeen = await progress(b.page);
    assert.deepEqual(changedSeen.slice(0, -1), [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'client'],
    ]);
    assertFailure(
      changedSeen.at(-1),
      [
        'status',
        'error',
        `securechannel: IDENTITY CHANGED for "room:${room}" — pinned ${a.id.fingerprint}, ` +
          `presented ${changed.fingerprint}; refusing to connect (possible man-in-the-middle; verify out of band)`,
        'identity-changed',
      ],
      false,
      'another identity, refused as client'
    );
    await waitFor(a.page, ['status', 'error']);
    assert.ok(!(await eventsOf(a.page)).some((e) => e[0] === 'peer'));
    assert.equal(await b.page.evaluate(() => localStorage.getItem('korvex.pins')), pinned);
  });

  test('an expected fingerprint is checked by either role', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const wrong = '0000-0000-0000-0000';
    const cases = [
      {
        name: 'client expects another server',
        expA: '',
        expB: wrong,
        a: null,
        b: `securechannel: server fingerprint ${a.id.fingerprint} does not match expected ${wrong}`,
      },
      {
        name: 'server expects another client',
        expA: wrong,
        expB: '',
        a: 'securechannel: client rejected by policy: client fingerprint does not match the expected value',
        b: null,
      },
      {
        name: 'both right, typed loosely',
        expA: ` ${b.id.fingerprint.toUpperCase()}\t`,
        expB: `\n${a.id.fingerprint.toUpperCase()} `,
      },
    ];
    for (const c of cases) {
      for (const p of [a, b])
        await p.page.evaluate(() => {
          window.coreEvents.length = 0;
        });
      await join(a, b, newRoom('expect'), c.expA, c.expB);
      if (c.a === undefined) {
        await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);
        assert.deepEqual((await progress(a.page)).at(-2), ['peer', b.id.fingerprint, 'verified'], c.name);
        assert.deepEqual((await progress(b.page)).at(-2), ['peer', a.id.fingerprint, 'verified'], c.name);
        await a.page.evaluate(() => window.korvexDisconnect());
        await waitFor(b.page, ['status', 'closed']);
        continue;
      }
      await Promise.all([waitFor(a.page, ['status', 'error']), waitFor(b.page, ['status', 'error'])]);
      for (const [p, want] of [
        [a.page, c.a],
        [b.page, c.b],
      ]) {
        const last = (await progress(p)).at(-1);
        assert.equal(last[1], 'error', c.name);
        if (want !== null) assert.equal(last[2], want, c.name);
        assert.ok(!(await eventsOf(p)).some((e) => e[0] === 'peer'), c.name);
      }
    }
  });

  test('one identity in two tabs is refused as a self-connection', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    const one = await openCore(context, `${relay.url}/index.html`);
    const id = await generate(one);
    const two = await openCore(context, `${relay.url}/index.html`);
    await two.evaluate((h) => window.korvexLoadIdentity(h), id.hex);
    const room = newRoom('self');
    await join({ page: one }, { page: two }, room);
    await Promise.all([waitFor(one, ['status', 'error']), waitFor(two, ['status', 'error'])]);
    for (const p of [one, two]) {
      const got = await progress(p);
      assertFailure(got.at(-1), ['status', 'error', SELF, 'self-connection'], false, 'the same identity twice');
      assert.ok(!got.some((e) => e[0] === 'peer' || e[1] === 'secured'));
    }
    // Neither side pinned its own identity, so the real peer is still welcome in the room.
    assert.equal(await two.evaluate(() => localStorage.getItem('korvex.pins')), null);
    const c = await browser.newContext();
    t.after(() => c.close());
    const peer = await openCore(c, `${relay.url}/index.html`);
    await generate(peer);
    await join({ page: one }, { page: peer }, room);
    await Promise.all([waitFor(one, ['status', 'secured']), waitFor(peer, ['status', 'secured'])]);
  });

  test('a new join or a disconnect abandons the pending join of the page', async (t) => {
    const [a, b] = await pair();
    t.after(() => Promise.all([a.context.close(), b.context.close()]));
    const first = newRoom('stale');
    const second = newRoom('fresh');
    await connect(a.page, wsRelay, first);
    await waitFor(a.page, ['status', 'waiting']);
    await connect(a.page, wsRelay, second);
    await waitFor(a.page, ['status', 'waiting']);
    await connect(b.page, wsRelay, second);
    await Promise.all([waitFor(a.page, ['status', 'secured']), waitFor(b.page, ['status', 'secured'])]);
    // The abandoned join ended without a word.
    assert.deepEqual(await progress(a.page), [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'server'],
      ['peer', b.id.fingerprint, 'tofu'],
      ['status', 'secured', 'server'],
    ]);

    // korvexDisconnect ends the session and also abandons a join still waiting.
    await b.page.evaluate(() => {
      window.coreEvents.length = 0;
    });
    await connect(b.page, wsRelay, newRoom('waiting'));
    await waitFor(b.page, ['status', 'waiting']);
    await b.page.evaluate(() => window.korvexDisconnect());
    await waitFor(b.page, ['status', 'closed']);
    await waitFor(a.page, ['status', 'closed']);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(
      (await progress(b.page)).map((e) => e[1]),
      ['connecting', 'waiting', 'closed']
    );
  });
});

// The join's handling of each relay answer, against a scripted WebSocket server; the page is
// served without a policy so that it may reach that server's port.
describe('room join against a scripted relay', { skip: gate(coreMissing()) }, () => {
  let browser;
  let closeBrowser;
  let fixture;
  let site;
  let server;
  let wss;
  let script;
  const seen = [];

  before(async () => {
    fixture = makeFixture();
    site = await serveDirectory(fixture);
    server = http.createServer();
    wss = new WebSocketServer({ server });
    wss.on('connection', (ws, req) => {
      const record = { url: req.url, closedByClient: false };
      seen.push(record);
      ws.on('close', () => {
        record.closedByClient = true;
      });
      script(ws);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    ({ browser, close: closeBrowser } = await launchBrowser());
  });
  after(async () => {
    await closeBrowser?.();
    for (const c of wss?.clients || []) c.terminate();
    await new Promise((r) => (server ? server.close(r) : r()));
    await site?.close();
    if (fixture) fs.rmSync(fixture, { recursive: true, force: true });
  });

  test('each relay answer ends the join with its status, and the socket is closed', async () => {
    const context = await browser.newContext();
    const page = await openCore(context, `${site.url}/plain.html`);
    await generate(page);
    const relay = `ws://127.0.0.1:${server.address().port}/ws`;
    const cases = [
      {
        answer: '{"type":"paired","role":"boss"}',
        want: [
          ['status', 'paired', 'boss'],
          ['status', 'error', 'unknown role from relay', 'relay-protocol'],
        ],
        rejoins: false,
      },
      {
        answer: '{}',
        want: [
          ['status', 'paired', ''],
          ['status', 'error', 'unknown role from relay', 'relay-protocol'],
        ],
        rejoins: false,
      },
      {
        answer: 'null',
        want: [
          ['status', 'paired', ''],
          ['status', 'error', 'unknown role from relay', 'relay-protocol'],
        ],
        rejoins: false,
      },
      {
        answer: '"paired"',
        want: [['status', 'error', 'bad relay control message', 'relay-protocol']],
        rejoins: false,
      },
      { answer: '[1]', want: [['status', 'error', 'bad relay control message', 'relay-protocol']], rejoins: false },
      {
        answer: '{"type":"error","reason":"timed out waiting for a peer"}',
        want: [['status', 'error', 'relay: timed out waiting for a peer', 'relay-refused']],
        rejoins: true,
      },
      {
        answer: '{"type":"error","reason":"room is full"}',
        want: [['status', 'error', 'relay: room is full', 'room-full']],
        rejoins: false,
      },
      { answer: null, want: [['status', 'error', 'relay: EOF', 'relay-gone']], rejoins: true },
    ];
    for (const c of cases) {
      script = (ws) => (c.answer === null ? ws.close() : ws.send(c.answer));
      await page.evaluate(() => {
        window.coreEvents.length = 0;
      });
      seen.length = 0;
      await connect(page, relay, 'a b/c');
      await waitFor(page, ['status', 'error']);
      const got = await progress(page);
      assert.deepEqual(
        got.slice(0, -1),
        [['status', 'connecting'], ['status', 'waiting'], ...c.want.slice(0, -1)],
        c.answer
      );
      assertFailure(got.at(-1), c.want.at(-1), c.rejoins, c.answer);
      assert.equal(seen[0].url, '/ws?room=a%20b%2Fc');
      await waitForValue(() => seen[0].closedByClient, c.answer);
    }

    // Nothing listens: the socket fails before it opens.
    const dead = http.createServer();
    await new Promise((r) => dead.listen(0, '127.0.0.1', r));
    const deadPort = dead.address().port;
    await new Promise((r) => dead.close(r));
    await page.evaluate(() => {
      window.coreEvents.length = 0;
    });
    await connect(page, `ws://127.0.0.1:${deadPort}/ws`, 'r');
    await waitFor(page, ['status', 'error']);
    const unreachable = await progress(page);
    assert.deepEqual(unreachable.slice(0, -1), [
      ['status', 'connecting'],
      ['status', 'waiting'],
    ]);
    assertFailure(
      unreachable.at(-1),
      ['status', 'error', 'relay: websocket error', 'relay-gone'],
      true,
      'nothing listens'
    );
    await context.close();
  });
});

async function waitForValue(fn, label, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!fn()) {
    if (Date.now() > end) assert.fail(`timed out: ${label}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The page tests' scripted core (app-fake-glue.js) held to the same table, served like the real
// core's fixture with an empty module in place of main.wasm: a text or an event order it copies
// wrongly fails here, not silently in every page test that trusts it.
describe("the page tests' scripted core", () => {
  test('gives the results and events of the table in lib/core-contract.mjs', async (t) => {
    const fixture = makeFixture({ glue: fs.readFileSync(fakeGlue), wasm: emptyWasm });
    const site = await serveDirectory(fixture);
    const { browser, close } = await launchBrowser();
    t.after(async () => {
      await close();
      await site.close();
      fs.rmSync(fixture, { recursive: true, force: true });
    });
    const page = await openCore(await browser.newContext(), `${site.url}/index.html`);
    const relay = 'ws://127.0.0.1:9/ws';
    await runCoreContract(page, {
      relay,
      room: 'contract-pending',
      async secure() {
        // The relay's part is scripted: "waiting", then the handshake's events from the fake.
        const fingerprint = '0123-4567-89ab-cdef';
        await connect(page, relay, 'contract');
        await page.evaluate(() => window.__fake.emit('status', 'waiting'));
        await page.evaluate((fp) => window.__fake.secure(fp, 'tofu', 'server'), fingerprint);
        return fingerprint;
      },
    });
    // (The fixture has no favicon.)
    assert.deepEqual(
      page.consoleErrors.filter((m) => !m.startsWith('Failed to load resource')),
      []
    );
  });
});
