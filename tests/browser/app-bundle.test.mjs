// Messenger page in bundle mode (KORVEX_WASM_B64 defined) with the scripted core: relay choice, codes, joining.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { startAppServer, pageFiles, connects, settle, emptyWasm, screenshots } from './app-support.mjs';
import { launch } from './lib/harness.mjs';
import { openPage, recordWorkerRegistrations, setUp, status, visibleViews } from './lib/page.mjs';

const BUNDLE_HINT =
  'Send this conversation code to one person over a channel you already trust. ' +
  'They open their own copy of this app, point it at the same relay, and paste the code under “Join”.';
const NO_RELAY = 'Enter a relay address above, then press Connect. Anyone can run one — it only ever sees ciphertext.';

let browser;
let server;

before(async () => {
  browser = await launch();
  server = await startAppServer({ bundleB64: emptyWasm.toString('base64') });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

describe('bundle mode', () => {
  test('the lobby offers a relay field and a join field and shares the bare code', async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/app`, {
      init: [recordWorkerRegistrations],
    });
    await setUp(page, 'correct horse battery');
    await settle(page);
    const conn = await connects(page);
    assert.equal(conn.length, 1);
    // Served over http, the relay field starts with this page's own relay.
    assert.equal(await page.inputValue('#relay'), `ws://127.0.0.1:${server.port}/ws`);
    assert.equal(conn[0][1], `ws://127.0.0.1:${server.port}/ws`);
    assert.equal(await page.inputValue('#share-url'), conn[0][2]);
    assert.equal(await page.textContent('#share-hint'), BUNDLE_HINT);
    for (const [sel, hidden] of [
      ['#relay-row', false],
      ['#join-row', false],
      ['#share-steps', true],
      ['#share', true],
    ]) {
      assert.equal(await page.isHidden(sel), hidden, sel);
    }
    // No service worker for the bundle: it never asks for one (the page would ignore a refusal).
    assert.equal(await page.evaluate(() => document.readyState), 'complete');
    assert.equal(await page.evaluate(() => window.__workerRegistrations), 0);
    assert.equal(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('korvex.relay')), `ws://127.0.0.1:${server.port}/ws`);
    await screenshots(page, 'bundle-lobby');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('relay addresses are normalised or refused with their texts', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await setUp(page, 'correct horse battery');
    const cases = [
      // typed, relay handed to the core or the lobby status
      ['relay.example.org', { relay: 'wss://relay.example.org/ws' }],
      ['  https://relay.example.org  ', { relay: 'wss://relay.example.org/ws' }],
      ['https://relay.example.org/', { relay: 'wss://relay.example.org/ws' }],
      ['http://relay.example.org:8080/custom/path?room=x#frag', { relay: 'ws://relay.example.org:8080/custom/path' }],
      ['WSS://Relay.Example.org/ws', { relay: 'wss://relay.example.org/ws' }],
      ['localhost:8080', { relay: 'ws://localhost:8080/ws' }],
      ['localhost', { relay: 'ws://localhost/ws' }],
      ['127.0.0.1/relay', { relay: 'ws://127.0.0.1/relay' }],
      ['[::1]:9000', { relay: 'ws://[::1]:9000/ws' }],
      ['localhostel.example', { relay: 'wss://localhostel.example/ws' }],
      ['ftp://relay.example.org', { err: 'Relay: use a ws(s):// or http(s):// address' }],
      ['wss://relay exa mple', { err: 'Relay: not a valid relay address' }],
      ['relay.example.org:99999', { err: 'Relay: not a valid relay address' }],
      ['   ', { err: NO_RELAY }],
    ];
    let stored = await page.evaluate(() => localStorage.getItem('korvex.relay'));
    for (const [typed, want] of cases) {
      const before = (await connects(page)).length;
      await page.fill('#relay', typed);
      await page.click('#relay-connect');
      const conn = await connects(page);
      const st = await status(page, 'lobby-status');
      if (want.relay) {
        assert.equal(conn.length, before + 1, typed);
        assert.equal(conn.at(-1)[1], want.relay, typed);
        stored = typed.trim();
      } else {
        assert.equal(conn.length, before, typed);
        assert.deepEqual(st, { text: want.err, kind: 'err' }, typed);
      }
      assert.deepEqual(await visibleViews(page), ['lobby'], typed);
      assert.equal(await page.evaluate(() => localStorage.getItem('korvex.relay')), stored, typed);
    }
    // Enter in the relay field connects too.
    await page.fill('#relay', 'relay.example.net');
    await page.press('#relay', 'Enter');
    assert.equal((await connects(page)).at(-1)[1], 'wss://relay.example.net/ws');
    await context.close();
  });

  test('joining takes a bare code or a whole pasted link', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await setUp(page, 'correct horse battery');
    await settle(page);
    const mine = (await connects(page))[0][2];

    await page.fill('#join', '   ');
    await page.click('#join-btn');
    assert.equal((await connects(page)).length, 1, 'an empty join does nothing');

    await page.fill('#join', ' https://relay.example/app# hjk234mnp567qrs ');
    await page.click('#join-btn');
    await settle(page);
    let conn = await connects(page);
    assert.equal(conn.length, 2);
    assert.equal(conn[1][2], 'hjk234mnp567qrs');
    assert.equal(await page.evaluate(() => location.hash), '#hjk234mnp567qrs');
    assert.equal(await page.inputValue('#join'), '');
    assert.equal(await page.inputValue('#share-url'), 'hjk234mnp567qrs');

    // The current room's own code reconnects directly; the fragment stays as it is.
    await page.fill('#join', 'hjk234mnp567qrs');
    await page.press('#join', 'Enter');
    await settle(page);
    conn = await connects(page);
    assert.equal(conn.length, 3);
    assert.equal(conn[2][2], 'hjk234mnp567qrs');
    assert.notEqual(mine, 'hjk234mnp567qrs');
    await context.close();
  });

  test('a stored relay is used on the next visit', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await page.evaluate(() => localStorage.setItem('korvex.relay', 'relay.example.org'));
    await page.reload();
    await setUp(page, 'correct horse battery');
    assert.equal(await page.inputValue('#relay'), 'relay.example.org');
    assert.equal((await connects(page))[0][1], 'wss://relay.example.org/ws');
    await context.close();
  });
});

describe('bundle opened from disk', () => {
  test('first use asks for a relay; a bare host name becomes wss:// and is remembered', async (t) => {
    // A stand-in for the offline file: same page, scripts side by side, opened with a file:// URL.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-app-file-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const files = pageFiles({ bundleB64: emptyWasm.toString('base64') });
    let html = files.get('app.html').toString('utf8');
    html = html
      .replace(/ integrity="[^"]*" crossorigin="anonymous"/g, '')
      .replace(/<meta http-equiv="Content-Security-Policy"[^>]*>/, '');
    files.set('app.html', Buffer.from(html));
    for (const [name, data] of files) fs.writeFileSync(path.join(dir, name), data);

    const { page, context, problems } = await openPage(browser, pathToFileURL(path.join(dir, 'app.html')).href, {
      init: [recordWorkerRegistrations],
    });
    await setUp(page, 'correct horse battery');
    assert.equal(await page.inputValue('#relay'), '');
    assert.deepEqual(await status(page, 'lobby-status'), { text: NO_RELAY, kind: 'err' });
    assert.deepEqual(await connects(page), []);
    await page.fill('#relay', 'relay.example.org');
    await page.click('#relay-connect');
    assert.equal((await connects(page))[0][1], 'wss://relay.example.org/ws');
    assert.equal(await page.evaluate(() => localStorage.getItem('korvex.relay')), 'relay.example.org');
    assert.equal(await page.evaluate(() => window.__workerRegistrations), 0, 'a file:// page asks for no worker');
    assert.deepEqual(problems, []);
    await context.close();
  });
});
