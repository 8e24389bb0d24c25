// The messenger with the real core and relay in Firefox ESR and WebKitGTK, and across engines:
// setup, chat both ways, Leave and reconnect, the returning visit, the offline bundle from file://
// joining a hosted page, the cipher path each engine takes, and the fallbacks where an engine
// lacks WebAuthn's platform authenticator or a service worker. Chromium runs the full flows in
// app-e2e, app-vault, app-bio and cipher-path; here it meets the others.
import test, { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { relayMissing, startRelay } from './lib/harness.mjs';
import { engineMissing, enginePool } from './lib/engines.mjs';
import { assemble, assemblerMissing, startSite } from './bundle-support.mjs';
import { coreMissing, realGlue, realWasm } from './app-support.mjs';
import {
  recordWorkerRegistrations,
  reconnect,
  say,
  setUp,
  textOf as text,
  fieldValue as value,
  visibleViews as views,
  waitForUnlockScreen,
  waitLobby,
  waitSecured,
  FINGERPRINT,
  PEER_LEFT,
  WAITING,
  YOU_LEFT,
} from './lib/page.mjs';
import { ROOM_CODE, roomOf } from './lib/sources.mjs';
import { gate, skipUnmet } from '../lib/needs.mjs';

const stackMissing = gate(assemblerMissing(), coreMissing(), relayMissing());

// Appended to the real glue for these tests only (classic WebDriver has no script that runs
// before the page's own): keeps the core's module object where the test can read which cipher
// path it chose; collects the page's uncaught errors and console errors, which WebKitWebDriver
// does not report; and with "?scalar" in the page address makes the engine refuse the SIMD128
// kernel, as an engine without SIMD128 does; and counts the page's service-worker registrations.
const GLUE_HOOK = `
;(${recordWorkerRegistrations.toString()})();
;(function () {
  var problems = window.__problems = [];
  window.addEventListener('error', function (e) { problems.push(String(e.message)); });
  window.addEventListener('unhandledrejection', function (e) { problems.push('unhandled: ' + String(e.reason)); });
  var consoleError = console.error;
  console.error = function () {
    problems.push(Array.prototype.map.call(arguments, String).join(' '));
    return consoleError.apply(console, arguments);
  };
  if (/[?&]scalar(&|$)/.test(location.search)) WebAssembly.validate = function () { return false; };
  var make = window.createKorvexCore;
  window.createKorvexCore = function (opts) {
    var started = make(opts);
    started.then(function (m) { window.__testCore = m; });
    return started;
  };
}());
`;

const pool = enginePool();
let tree;
let relay;

before(async () => {
  if (stackMissing) return;
  tree = assemble({ glue: fs.readFileSync(realGlue, 'utf8') + GLUE_HOOK, wasm: fs.readFileSync(realWasm) });
  relay = await startRelay({ dir: tree });
});
after(async () => {
  await pool.close();
  await relay?.stop();
  if (tree) fs.rmSync(path.dirname(tree), { recursive: true, force: true });
});

// --- what a person does, the same in every engine ---------------------------------------------

/** First visit: the setup screen, a passphrase typed twice, then the lobby (or the chat that followed it). */
async function firstVisit(tab, pass) {
  assert.equal(await waitForUnlockScreen(tab), 'Set up this device');
  await setUp(tab, pass);
}

/** The cipher path the core chose and the one the engine's SIMD128 support calls for. */
async function cipherPaths(tab) {
  return tab.eval(() => {
    // (module (func (result v128) v128.const i32x4 0 0 0 0))
    const simd = new Uint8Array([
      0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 22, 1, 20, 0, 253, 12, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 11,
    ]);
    const refused = /[?&]scalar(&|$)/.test(location.search);
    return {
      chosen: window.__testCore.korvexCipherPath,
      expected: !refused && WebAssembly.validate(simd) ? 'sliced-simd128' : 'sliced64',
    };
  });
}

/** The authenticator controls are offered exactly when the engine has a user-verifying platform authenticator. */
async function bioState(tab) {
  return tab.eval(async () => {
    let platform = false;
    try {
      platform =
        !!window.PublicKeyCredential &&
        (await window.PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable()) === true;
    } catch {
      platform = false;
    }
    return {
      platform,
      offered: !document.getElementById('bio-enrol-row').hidden || !document.getElementById('bio-unlock').hidden,
    };
  });
}

/**
 * The page's attempts to register a service worker (GLUE_HOOK counts them: a refused one leaves no
 * registration, and the page ignores the refusal), and the registrations the engine holds for it,
 * or why it will not say.
 */
const workers = (tab) =>
  tab.eval(async () => {
    let held = 'no service workers offered';
    if ('serviceWorker' in navigator) {
      try {
        held = (await navigator.serviceWorker.getRegistrations()).length;
      } catch (e) {
        held = `refused: ${e.name}`;
      }
    }
    return { attempts: window.__workerRegistrations, held };
  });

/** What the glue hook collected since the page loaded. */
const pageProblems = (tab) => tab.eval(() => window.__problems);

const bundleUrl = (query = '') => pathToFileURL(path.join(tree, 'quillmar.html')).href + query;

// --- each engine on its own ----------------------------------------------------------------------

for (const name of ['firefox', 'webkit']) {
  describe(`${name}`, { skip: gate(stackMissing, engineMissing(name)) }, () => {
    test('first visit, chat both ways, Leave and reconnect, returning visit', { timeout: 300000 }, async (t) => {
      const engine = await pool.get(name);
      const alice = await engine.open(`${relay.url}/app`);
      let bob;
      try {
        assert.equal(await waitForUnlockScreen(alice), 'Set up this device');
        const bio = await bioState(alice);
        assert.equal(bio.offered, bio.platform, 'authenticator controls follow the platform authenticator');
        await setUp(alice, 'alice passphrase');
        await waitLobby(alice, WAITING);
        const link = await value(alice, 'share-url');
        const fragment = link.split('#')[1];
        const room = roomOf(fragment);
        assert.match(room, ROOM_CODE);
        assert.equal(link, `${relay.url}/app#${fragment}`);

        bob = await engine.open(link);
        await firstVisit(bob, 'bob passphrase!');
        await Promise.all([waitSecured(alice), waitSecured(bob)]);
        const aliceFp = await text(alice, 'local-fp');
        const bobFp = await text(bob, 'local-fp');
        assert.match(aliceFp, FINGERPRINT);
        assert.notEqual(aliceFp, bobFp);
        assert.equal(await text(alice, 'peer-fp'), bobFp);
        assert.equal(await text(bob, 'peer-fp'), aliceFp);

        await say(alice, bob, 'hello bob');
        const markup = '<img src=x onerror="window.__pwned=1"> <b>not bold</b> & ünïcödé';
        await say(bob, alice, markup);
        assert.equal(await alice.eval(() => document.querySelectorAll('#messages img, #messages b').length), 0);
        // Longer than the counter-mode driver's chunk of 32 blocks, with a partial last block.
        await say(alice, bob, 'across several cipher chunks '.repeat(90));
        const paths = await cipherPaths(alice);
        assert.equal(paths.chosen, paths.expected);
        assert.deepEqual(await cipherPaths(bob), paths);
        await alice.screenshot(`${name}-chat`);

        // The hosted page registers its worker where the engine offers service workers.
        const offersWorker = await alice.eval(() => 'serviceWorker' in navigator && window.isSecureContext);
        if (offersWorker)
          await alice.waitFor(async () => (await navigator.serviceWorker.getRegistrations()).length === 1);
        assert.equal((await workers(alice)).attempts, offersWorker ? 1 : 0, 'the hosted page asks for its worker once');
        t.diagnostic(
          `${name}: cipher path ${paths.chosen}; service worker ${offersWorker ? 'registered' : 'not offered'}; ` +
            `platform authenticator ${bio.platform ? 'present' : 'absent, controls hidden'}`
        );

        await bob.click('#disconnect');
        await waitLobby(bob, YOU_LEFT);
        await waitLobby(alice, PEER_LEFT);
        assert.deepEqual(await views(alice), ['lobby']);
        await reconnect(alice);
        await waitLobby(alice, WAITING);
        await reconnect(bob);
        await Promise.all([waitSecured(alice), waitSecured(bob)]);
        await say(bob, alice, 'back again');

        // Returning visit: the vault asks for the passphrase, refuses a wrong one without touching
        // the record, and the right one brings back the same identity in the same room.
        const record = await alice.eval(() => localStorage.getItem('korvex.identity.v2'));
        await alice.reload();
        assert.equal(await waitForUnlockScreen(alice), 'Welcome back');
        assert.deepEqual(await views(alice), ['unlock']);
        await alice.fill('#pass', 'alice passphrasf');
        await alice.click('#unlock-btn');
        await alice.waitFor(
          () => document.getElementById('unlock-status').textContent === 'Wrong passphrase.',
          undefined,
          30000
        );
        assert.equal(await alice.eval(() => document.getElementById('unlock-status').dataset.kind), 'err');
        assert.equal(await alice.eval(() => localStorage.getItem('korvex.identity.v2')), record);
        await alice.fill('#pass', 'alice passphrase');
        await alice.pressEnter('#pass');
        // Bob's page rejoins the room by itself after Alice's page dropped; her unlock pairs them again.
        await Promise.all([waitSecured(alice), waitSecured(bob)]);
        assert.equal(await text(alice, 'local-fp'), aliceFp);
        assert.equal(await alice.eval(() => location.hash), `#${fragment}`);
        await say(alice, bob, 'unlocked again');
        assert.equal(await text(bob, 'peer-fp'), aliceFp);

        for (const tab of [alice, bob]) assert.deepEqual([...tab.problems, ...(await pageProblems(tab))], []);
      } finally {
        await bob?.close();
        await alice.close();
      }
    });
    test('the service worker brings the messenger back offline and the vault unlocks there', {
      timeout: 300000,
    }, async (t) => {
      const engine = await pool.get(name);
      const site = await startSite(tree);
      const tab = await engine.open(`${site.url}/app`);
      try {
        await firstVisit(tab, 'offline passphrase');
        const fingerprint = await text(tab, 'local-fp');
        const offersWorker = await tab.eval(() => 'serviceWorker' in navigator && window.isSecureContext);
        if (skipUnmet(t, !offersWorker && `${name} offers this page no service worker`)) return;
        // Once the worker controls the page, a reload fetches every file through it into its cache.
        await tab.waitFor(async () => (await navigator.serviceWorker.getRegistrations()).some((r) => r.active));
        await tab.reload();
        await tab.waitFor(() => !!navigator.serviceWorker.controller);
        assert.equal(await waitForUnlockScreen(tab), 'Welcome back');
        await tab.waitFor(async () => (await (await caches.open('quillmar-v1')).keys()).length >= 5);
        await site.down();
        await tab.reload();
        // The page, its scripts and the core (checked against its integrity value) all come from the cache.
        assert.equal(await waitForUnlockScreen(tab), 'Welcome back');
        await tab.fill('#pass', 'offline passphrase');
        await tab.click('#unlock-btn');
        await tab.waitFor(() => !document.getElementById('lobby').hidden, undefined, 30000);
        assert.equal(await text(tab, 'local-fp'), fingerprint);
        // The relay is gone too: only the failed WebSocket may complain.
        assert.deepEqual(
          tab.problems.filter((p) => !/establish a connection|WebSocket/i.test(p)),
          []
        );
      } finally {
        await tab.close();
        await site.close();
      }
    });
  });
}

// --- across engines, with the offline bundle ------------------------------------------------------

/**
 * The hosted page in one engine waits in a fresh room; the offline bundle opened from disk in
 * another engine is pointed at the relay and joins with the bare code; both chat both ways.
 */
async function bundleJoinsHosted(hostedEngine, bundleEngine, { hostedQuery = '', bundleQuery = '' } = {}) {
  const hostedBrowser = await pool.get(hostedEngine);
  const bundleBrowser = await pool.get(bundleEngine);
  const hosted = await hostedBrowser.open(`${relay.url}/app${hostedQuery}`);
  let offline;
  try {
    await firstVisit(hosted, 'hosted passphrase');
    await waitLobby(hosted, WAITING);
    const room = (await hosted.eval(() => location.hash)).slice(1);

    offline = await bundleBrowser.open(bundleUrl(bundleQuery));
    // Opened from disk: no relay to guess, no authenticator, no worker.
    assert.equal(await waitForUnlockScreen(offline), 'Set up this device');
    assert.deepEqual(await bioState(offline).then((s) => s.offered), false);
    await setUp(offline, 'offline passphrase');
    await offline.waitFor(() => document.getElementById('lobby-status').dataset.kind === 'err');
    assert.equal(await value(offline, 'relay'), '');
    await offline.fill('#relay', relay.url);
    await offline.fill('#join', room);
    await offline.click('#join-btn');
    await Promise.all([waitSecured(offline), waitSecured(hosted)]);
    assert.equal(await offline.eval(() => localStorage.getItem('korvex.relay')), relay.url);
    assert.equal(await text(hosted, 'peer-fp'), await text(offline, 'local-fp'));
    assert.equal(await text(offline, 'peer-fp'), await text(hosted, 'local-fp'));

    await say(offline, hosted, 'from the bundle');
    await say(hosted, offline, 'from the hosted page '.repeat(120));
    const paths = { hosted: await cipherPaths(hosted), offline: await cipherPaths(offline) };
    for (const p of Object.values(paths)) assert.equal(p.chosen, p.expected);
    const offlineWorkers = await workers(offline);
    assert.equal(offlineWorkers.attempts, 0, `the bundle tried to register a worker (${offlineWorkers.held})`);
    assert.ok(
      [0, 'no service workers offered'].includes(offlineWorkers.held) || /^refused: /.test(offlineWorkers.held),
      String(offlineWorkers.held)
    );
    await offline.screenshot(`${bundleEngine}-bundle-with-${hostedEngine}`);
    for (const tab of [hosted, offline]) assert.deepEqual([...tab.problems, ...(await pageProblems(tab))], []);
    return paths;
  } finally {
    await offline?.close();
    await hosted.close();
  }
}

const missingOf = (...names) => gate(stackMissing, ...names.map(engineMissing));

describe('across engines with the offline bundle', () => {
  test('a Firefox page chats with the WebKit bundle opened from file://', {
    timeout: 300000,
    skip: missingOf('firefox', 'webkit'),
  }, async () => {
    await bundleJoinsHosted('firefox', 'webkit');
  });

  test('the Firefox bundle from file:// chats with a WebKit page whose engine refuses SIMD128', {
    timeout: 300000,
    skip: missingOf('firefox', 'webkit'),
  }, async () => {
    const paths = await bundleJoinsHosted('webkit', 'firefox', { hostedQuery: '?scalar' });
    assert.equal(paths.hosted.chosen, 'sliced64');
  });

  test('a Chromium page chats with the Firefox bundle whose engine refuses SIMD128', {
    timeout: 300000,
    skip: missingOf('chromium', 'firefox'),
  }, async () => {
    const paths = await bundleJoinsHosted('chromium', 'firefox', { bundleQuery: '?scalar' });
    assert.equal(paths.offline.chosen, 'sliced64');
    assert.equal(paths.hosted.chosen, paths.hosted.expected);
  });
});
