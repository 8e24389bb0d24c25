// Which block-cipher path the real core runs in Chromium: the SIMD128 kernel where the engine takes it,
// the scalar bit-sliced path where it does not, and the hosted page and the offline bundle chat either way.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, relayBuilt, startRelay } from './lib/harness.mjs';
import { assemble, assemblerBuilt, watchProblems } from './bundle-support.mjs';
import { realGlue, realWasm, realCoreBuilt, setUp, bubbles } from './app-support.mjs';

const skip = !assemblerBuilt() ? 'quillmar-assemble is not built'
  : !realCoreBuilt() ? 'the core (main.wasm, glue.js) is not built'
    : !relayBuilt() ? 'the relay is not built' : false;

/**
 * A page in a fresh context whose core module object the test can read: the
 * glue's factory is wrapped as the glue defines it, and nothing is added to
 * the page itself. `scalar` makes the engine refuse the SIMD128 kernel.
 */
async function person(browser, url, { scalar = false } = {}) {
  const context = await browser.newContext();
  await context.addInitScript((refuse) => {
    if (refuse) WebAssembly.validate = () => false;
    let factory;
    Object.defineProperty(window, 'createKorvexCore', {
      configurable: true,
      set(f) { factory = f; },
      get() {
        return factory && ((opts) => factory(opts).then((m) => { window.__testCore = m; return m; }));
      },
    });
  }, scalar);
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(url);
  await setUp(page, `${url} passphrase`);
  return { page, problems };
}

const cipherPath = (page) => page.evaluate(() => window.__testCore.korvexCipherPath);

async function say(from, to, text) {
  const before = (await bubbles(to.page)).length;
  await from.page.fill('#msg', text);
  await from.page.press('#msg', 'Enter');
  await to.page.waitForFunction((n) => document.querySelectorAll('#messages .bubble').length > n, before);
  assert.deepEqual((await bubbles(to.page)).at(-1), ['in', text]);
}

describe('cipher path in the browser', { skip }, () => {
  // Hosted page first (it waits in a fresh room), then the bundle from disk joins it.
  async function chat(hostedOpts, bundleOpts, check) {
    const tree = assemble({ glue: fs.readFileSync(realGlue), wasm: fs.readFileSync(realWasm) });
    const relay = await startRelay({ dir: tree });
    const { browser, close } = await launchBrowser();
    try {
      const hosted = await person(browser, `${relay.url}/app`, hostedOpts);
      await hosted.page.waitForFunction(() => document.getElementById('lobby-status').textContent.startsWith('Waiting'));
      const room = (await hosted.page.evaluate(() => location.hash)).slice(1);
      const offline = await person(browser, pathToFileURL(path.join(tree, 'quillmar.html')).href, bundleOpts);
      await offline.page.fill('#relay', relay.url);
      await offline.page.fill('#join', room);
      await offline.page.click('#join-btn');
      await offline.page.waitForSelector('#chat:not([hidden])', { timeout: 30000 });
      await hosted.page.waitForSelector('#chat:not([hidden])', { timeout: 30000 });
      await say(offline, hosted, 'from the bundle');
      // Longer than the counter-mode driver's chunk of 32 blocks, with a partial last block.
      await say(hosted, offline, 'from the hosted page '.repeat(120));
      await check(hosted, offline);
      assert.deepEqual(hosted.problems, []);
      assert.deepEqual(offline.problems, []);
    } finally {
      await close();
      await relay.stop();
      fs.rmSync(path.dirname(tree), { recursive: true, force: true });
    }
  }

  test('Chromium runs the SIMD128 kernel in the hosted page and in the offline bundle', { timeout: 120000 }, async () => {
    await chat({}, {}, async (hosted, offline) => {
      assert.equal(await cipherPath(hosted.page), 'sliced-simd128');
      assert.equal(await cipherPath(offline.page), 'sliced-simd128');
    });
  });

  test('an engine that refuses the kernel stays scalar and still chats with a SIMD128 peer', { timeout: 120000 }, async () => {
    await chat({ scalar: true }, {}, async (hosted, offline) => {
      assert.equal(await cipherPath(hosted.page), 'sliced64');
      assert.equal(await cipherPath(offline.page), 'sliced-simd128');
    });
  });
});
