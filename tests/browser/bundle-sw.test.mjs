// The hosted app's service worker in Chromium: install, activation, network first, offline fallbacks.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, relayMissing, startRelay } from './lib/harness.mjs';
import { assemble, assemblerMissing, startSite, webSrc } from './bundle-support.mjs';
import { fakeGlue, emptyWasm } from './app-support.mjs';
import { gate } from '../lib/needs.mjs';

const CORE = ['app', 'manifest.webmanifest', 'icon-192.png', 'icon-512.png'];

/** The real worker, manifest and icons beside a small page that registers the worker like the messenger does. */
function siteFiles() {
  const files = new Map();
  for (const f of ['sw.js', 'manifest.webmanifest', 'icon-192.png', 'icon-512.png']) {
    files.set(f, fs.readFileSync(path.join(webSrc, f)));
  }
  files.set('app.html', Buffer.from('<!doctype html><title>fixture app</title><script src="register.js"></script>\n'));
  files.set(
    'register.js',
    Buffer.from(
      'window.controlled = new Promise((resolve) => {\n' +
        '  if (navigator.serviceWorker.controller) { resolve(true); return; }\n' +
        "  navigator.serviceWorker.addEventListener('controllerchange', () => resolve(true));\n" +
        '});\n' +
        "window.addEventListener('load', () => { navigator.serviceWorker.register('sw.js').catch(() => {}); });\n"
    )
  );
  files.set('data.txt', Buffer.from('v1'));
  return files;
}

/** Entries of a cache as [path, body] pairs, sorted. */
function cacheEntries(page, name = 'quillmar-v1') {
  return page.evaluate(async (n) => {
    if (!(await caches.has(n))) return null;
    const cache = await caches.open(n);
    const out = [];
    for (const req of await cache.keys()) out.push([new URL(req.url).pathname, await (await cache.match(req)).text()]);
    return out.sort();
  }, name);
}

/** Polls until the cache entry for a path holds the body (the worker stores copies in the background). */
async function cachedBody(page, rel, want) {
  const deadline = Date.now() + 5000;
  let last;
  while (Date.now() < deadline) {
    last = await page.evaluate(async (p) => {
      const r = await caches.match(p, { cacheName: 'quillmar-v1' });
      return r ? r.text() : null;
    }, rel);
    if (last === want) return last;
    await page.waitForTimeout(50);
  }
  return last;
}

/**
 * Opens the fixture app and waits until the worker controls it. setup runs
 * first on a page of the same origin that registers no worker, so what it
 * prepares is in place before the worker installs.
 */
async function openControlled(context, site, setup) {
  const page = await context.newPage();
  if (setup) {
    await page.goto(`${site.url}/data.txt`);
    await page.evaluate(setup);
  }
  await page.goto(`${site.url}/app`);
  await page.evaluate(() => window.controlled);
  return page;
}

describe('service worker', () => {
  let browser;
  before(async () => {
    browser = (await launchBrowser()).browser;
  });
  after(async () => {
    await browser?.close();
  });

  test('install stores the core list; activation drops other caches and claims the open page', async () => {
    const site = await startSite(siteFiles());
    const context = await browser.newContext();
    try {
      const page = await openControlled(context, site, async () => {
        await (await caches.open('quillmar-v0')).put('/old', new Response('old'));
      });
      assert.deepEqual(await page.evaluate(() => caches.keys()), ['quillmar-v1']);
      const entries = await cacheEntries(page);
      assert.deepEqual(
        entries.map(([p]) => p),
        CORE.map((f) => `/${f}`).sort()
      );
      assert.equal(entries.find(([p]) => p === '/app')[1], siteFiles().get('app.html').toString());
    } finally {
      await context.close();
      await site.close();
    }
  });

  test('one missing core file: nothing of the core list is stored, the worker still takes over', async () => {
    const site = await startSite(siteFiles());
    site.override('icon-512.png', 404, '404 page not found\n');
    const context = await browser.newContext();
    try {
      const page = await openControlled(context, site);
      assert.deepEqual((await cacheEntries(page)) || [], []);
      assert.equal(await page.evaluate(() => navigator.serviceWorker.controller !== null), true);
    } finally {
      await context.close();
      await site.close();
    }
  });

  test('online: network first, copies refreshed, failures passed through and never stored', async () => {
    const files = siteFiles();
    const site = await startSite(files);
    const context = await browser.newContext();
    try {
      const page = await openControlled(context, site);
      const get = (p) =>
        page.evaluate(async (u) => {
          const r = await fetch(u);
          return [r.status, await r.text()];
        }, p);

      assert.deepEqual(await get('data.txt'), [200, 'v1']);
      assert.equal(await cachedBody(page, '/data.txt', 'v1'), 'v1');
      files.set('data.txt', Buffer.from('v2'));
      assert.deepEqual(await get('data.txt'), [200, 'v2'], 'the network wins over the cached copy');
      assert.equal(await cachedBody(page, '/data.txt', 'v2'), 'v2');

      for (const [status, body] of [
        [404, '404 page not found\n'],
        [500, 'boom'],
      ]) {
        site.override('data.txt', status, body);
        assert.deepEqual(await get('data.txt'), [status, body]);
        site.override('fresh.txt', status, body);
        assert.deepEqual(await get('fresh.txt'), [status, body]);
      }
      await page.waitForTimeout(200);
      assert.equal(await cachedBody(page, '/data.txt', 'v2'), 'v2', 'an error reply does not replace the copy');
      assert.equal(await cachedBody(page, '/fresh.txt', 'never'), null);
      const served = site.requests.filter((r) => r.path === '/data.txt').length;
      assert.equal(served, 4);
    } finally {
      await context.close();
      await site.close();
    }
  });

  test('POST requests and other origins are left to the browser', async () => {
    // Without the relay's policy, so that the page may reach another origin at all.
    const site = await startSite(siteFiles(), { policy: false });
    const other = await startSite(new Map([['x.txt', Buffer.from('elsewhere')]]), {
      headers: { 'Access-Control-Allow-Origin': '*' },
    });
    const context = await browser.newContext();
    try {
      const page = await openControlled(context, site);
      const viaWorker = [];
      page.on('response', (r) =>
        viaWorker.push([r.request().method(), new URL(r.url()).pathname, r.fromServiceWorker()])
      );
      await page.evaluate(async (u) => {
        await fetch('data.txt', { method: 'POST', body: 'x' });
        await fetch(u);
        await fetch('data.txt');
      }, `${other.url}/x.txt`);
      assert.deepEqual(viaWorker, [
        ['POST', '/data.txt', false],
        ['GET', '/x.txt', false],
        ['GET', '/data.txt', true],
      ]);
      const keys = await page.evaluate(async () => (await (await caches.open('quillmar-v1')).keys()).map((r) => r.url));
      assert.equal(
        keys.some((u) => u.startsWith(other.url)),
        false
      );
    } finally {
      await context.close();
      await site.close();
      await other.close();
    }
  });

  test('offline: cached files stand in, navigations fall back to the messenger, the rest fails', async () => {
    const site = await startSite(siteFiles());
    const context = await browser.newContext();
    try {
      const page = await openControlled(context, site);
      await page.evaluate(() => fetch('data.txt'));
      assert.equal(await cachedBody(page, '/data.txt', 'v1'), 'v1');
      await site.down();

      assert.equal(await page.evaluate(async () => (await fetch('data.txt')).text()), 'v1');
      assert.equal(
        await page.evaluate(() =>
          fetch('never.txt').then(
            () => 'answered',
            () => 'failed'
          )
        ),
        'failed'
      );
      await page.goto(`${site.url}/never-visited#room`);
      assert.equal(await page.title(), 'fixture app');
      await page.goto(`${site.url}/app`);
      assert.equal(await page.title(), 'fixture app');
    } finally {
      await context.close();
      await site.close();
    }
  });
});

const relaySkip = gate(assemblerMissing(), relayMissing());

describe('service worker behind the relay', { skip: relaySkip }, () => {
  test('after one online visit the messenger opens with the relay gone', { timeout: 120000 }, async () => {
    const tree = assemble({ glue: fs.readFileSync(fakeGlue), wasm: emptyWasm });
    const relay = await startRelay({ dir: tree });
    const { browser, close } = await launchBrowser();
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${relay.url}/app`);
      // The messenger registers the worker on load; wait until it controls a page.
      await page.evaluate(() => navigator.serviceWorker.ready);
      await page.reload();
      assert.equal(await page.evaluate(() => navigator.serviceWorker.controller !== null), true);
      const core = await cacheEntries(page);
      for (const f of CORE)
        assert.ok(
          core.some(([p]) => p === `/${f}`),
          f
        );
      await relay.stop();

      for (const url of [`${relay.url}/app`, `${relay.url}/app#k7pq2mxw9rbtz3a`, `${relay.url}/somewhere-else`]) {
        await page.goto(url);
        assert.equal(await page.title(), 'Quillmar — post-quantum messenger', url);
      }
    } finally {
      await close();
      await relay.stop();
      fs.rmSync(path.dirname(tree), { recursive: true, force: true });
    }
  });
});
