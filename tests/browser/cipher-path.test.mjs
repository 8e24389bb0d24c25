// Which block-cipher path the real core runs in Chromium: the SIMD128 kernel where the engine takes it,
// the scalar bit-sliced path where it does not; the hosted page and the offline bundle opened from
// file:// chat either way, and the bundle loads nothing but itself and talks to nothing but the relay.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, relayMissing, startRelay } from './lib/harness.mjs';
import { assemble, assemblerMissing } from './bundle-support.mjs';
import { coreMissing, realGlue, realWasm } from './app-support.mjs';
import { openPage, say, setUp, waitLobby, waitSecured, WAITING } from './lib/page.mjs';
import { gate } from '../lib/needs.mjs';

const skip = gate(assemblerMissing(), coreMissing(), relayMissing());

/**
 * Runs in the page before its scripts: keeps the core's module object where the test can read
 * it (the glue's factory is wrapped as the glue defines it, nothing is added to the page itself);
 * `refuse` makes the engine refuse the SIMD128 kernel, as an engine without SIMD128 does.
 */
function exposeCore(refuse) {
  if (refuse) WebAssembly.validate = () => false;
  let factory;
  Object.defineProperty(window, 'createKorvexCore', {
    configurable: true,
    set(f) {
      factory = f;
    },
    get() {
      return (
        factory &&
        ((opts) =>
          factory(opts).then((m) => {
            window.__testCore = m;
            return m;
          }))
      );
    },
  });
}

/** A page in a fresh context, set up; with every load it makes and every WebSocket it opens. */
async function person(browser, url, { scalar = false } = {}) {
  const opened = await openPage(browser, 'about:blank', { init: [exposeCore, scalar] });
  const loads = [];
  const sockets = [];
  opened.page.on('request', (r) => {
    if (!r.url().startsWith('data:')) loads.push(r.url());
  });
  opened.page.on('websocket', (ws) => sockets.push(ws.url()));
  await opened.page.goto(url);
  await setUp(opened.page, `${url} passphrase`);
  return { ...opened, loads, sockets };
}

const cipherPath = (page) => page.evaluate(() => window.__testCore.korvexCipherPath);

describe('cipher path in the browser', { skip }, () => {
  // Hosted page first (it waits in a fresh room), then the bundle from disk joins it.
  async function chat(hostedOpts, bundleOpts, check) {
    const tree = assemble({ glue: fs.readFileSync(realGlue), wasm: fs.readFileSync(realWasm) });
    const relay = await startRelay({ dir: tree });
    const { browser, close } = await launchBrowser();
    try {
      const hosted = await person(browser, `${relay.url}/app`, hostedOpts);
      await waitLobby(hosted.page, WAITING);
      const room = (await hosted.page.evaluate(() => location.hash)).slice(1);
      const bundleUrl = pathToFileURL(path.join(tree, 'quillmar.html')).href;
      const offline = await person(browser, bundleUrl, bundleOpts);
      await offline.page.fill('#relay', relay.url);
      await offline.page.fill('#join', room);
      await offline.page.click('#join-btn');
      await Promise.all([waitSecured(offline.page), waitSecured(hosted.page)]);
      await say(offline.page, hosted.page, 'from the file <b>bundle</b>');
      // Longer than the counter-mode driver's chunk of 32 blocks, with a partial last block.
      await say(hosted.page, offline.page, 'from the hosted page '.repeat(120));
      await check(hosted, offline);
      // The bundle remembers the relay, loads nothing but itself, and its only network use is
      // the WebSocket to the relay.
      assert.equal(await offline.page.evaluate(() => localStorage.getItem('korvex.relay')), relay.url);
      assert.deepEqual(offline.loads, [bundleUrl]);
      assert.ok(offline.sockets.length >= 1);
      for (const u of offline.sockets) assert.ok(u.startsWith(`${relay.wsUrl}/ws?room=`), u);
      assert.deepEqual(hosted.problems, []);
      assert.deepEqual(offline.problems, []);
    } finally {
      await close();
      await relay.stop();
      fs.rmSync(path.dirname(tree), { recursive: true, force: true });
    }
  }

  test('Chromium runs the SIMD128 kernel in the hosted page and in the offline bundle', {
    timeout: 120000,
  }, async () => {
    await chat({}, {}, async (hosted, offline) => {
      assert.equal(await cipherPath(hosted.page), 'sliced-simd128');
      assert.equal(await cipherPath(offline.page), 'sliced-simd128');
    });
  });

  test('an engine that refuses the kernel stays scalar and still chats with a SIMD128 peer', {
    timeout: 120000,
  }, async () => {
    await chat({ scalar: true }, {}, async (hosted, offline) => {
      assert.equal(await cipherPath(hosted.page), 'sliced64');
      assert.equal(await cipherPath(offline.page), 'sliced-simd128');
    });
  });
});
