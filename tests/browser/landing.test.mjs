// The landing page in Chromium under the relay's policy: forwarding, checksums, digest, motion.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, relayMissing, startRelay } from './lib/harness.mjs';
import { assemble, assemblerMissing, downloadRows as ROWS, sha256Hex, startSite, tempDir } from './bundle-support.mjs';
import { fakeGlue, emptyWasm } from './app-support.mjs';
import { watchProblems } from './lib/page.mjs';
import { gate } from '../lib/needs.mjs';

const skip = gate(assemblerMissing());

describe('landing page', { skip }, () => {
  let tree;
  let browser;
  let site;
  before(async () => {
    tree = assemble({ glue: fs.readFileSync(fakeGlue), wasm: emptyWasm });
    site = await startSite(tree);
    browser = (await launchBrowser()).browser;
  });
  after(async () => {
    await browser?.close();
    await site?.close();
    if (tree) fs.rmSync(path.dirname(tree), { recursive: true, force: true });
  });

  async function open(url, contextOptions = {}) {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(url);
    return { context, page, problems };
  }

  test('loads clean under the policy and shows the bundle digest of the checksum line', async () => {
    // An empty checksum list, so the only console noise would be the page's own.
    site.override('dl/SHA256SUMS.txt', 200, '');
    const { context, page, problems } = await open(`${site.url}/`);
    site.clear('dl/SHA256SUMS.txt');
    await page.evaluate(() => document.fonts.ready);
    const digest = fs.readFileSync(path.join(tree, 'quillmar.html.sha256'), 'latin1').slice(0, 64);
    assert.equal(digest, sha256Hex(fs.readFileSync(path.join(tree, 'quillmar.html'))));
    const link = await page.$eval('a[href="quillmar.html.sha256"]', (a) => [a.textContent, a.title]);
    assert.deepEqual(link, [`${digest.slice(0, 12)}…`, digest]);
    const tenths = Math.floor((fs.statSync(path.join(tree, 'quillmar.html')).size + 50000) / 100000);
    assert.match(await page.textContent('.note'), new RegExp(` ${Math.floor(tenths / 10)}\\.${tenths % 10} MB `));
    const fonts = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`)
    );
    assert.ok(fonts.includes('Archivo 100 900'), JSON.stringify(fonts));
    assert.ok(fonts.includes('"IBM Plex Mono" 400') || fonts.includes('IBM Plex Mono 400'), JSON.stringify(fonts));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('old room links go to the messenger in place of the landing entry; section links stay', async () => {
    const cases = [
      ['abcdef', true],
      ['Room-42-xYz', true],
      ['k7pq2mxw9rbtz3a', true],
      ['faq', false],
      ['relay', false],
      ['manifesto', false],
      ['abcde', false],
      ['abc_def', false],
      ['abc.def', false],
      ['', false],
    ];
    const context = await browser.newContext();
    for (const [fragment, forwarded] of cases) {
      // A fresh page per case: its own history, starting at about:blank.
      const page = await context.newPage();
      await page.goto(`${site.url}/${fragment ? `#${fragment}` : ''}`);
      if (forwarded) {
        await page.waitForURL(`${site.url}/app#${fragment}`);
        await page.goBack();
        assert.equal(page.url(), 'about:blank', `${fragment}: the landing page is not in the history`);
      } else {
        await page.waitForTimeout(150);
        assert.equal(page.url(), `${site.url}/${fragment ? `#${fragment}` : ''}`, fragment);
      }
      await page.close();
    }
    await context.close();
  });

  test('checksums come from dl/SHA256SUMS.txt in both line formats; rows without a line stay empty', async () => {
    const sums = [
      `${'a'.repeat(64)}  quillmar-relay_linux_amd64`,
      `${'0123456789abcdef'.repeat(4)} *quillmar-relay_windows_amd64.exe\r`,
      `${'B'.repeat(64)}  quillmar-relay_darwin_arm64`,
      `${'c'.repeat(63)}  quillmar-relay_darwin_amd64`,
      `${'d'.repeat(64)}  quillmar-relay_linux_arm64 trailing`,
      '',
    ].join('\n');
    const dir = tempDir('dl');
    fs.cpSync(tree, dir, { recursive: true });
    fs.mkdirSync(path.join(dir, 'dl'));
    fs.writeFileSync(path.join(dir, 'dl/SHA256SUMS.txt'), sums);
    const withDl = await startSite(dir);
    try {
      const { context, page, problems } = await open(`${withDl.url}/`);
      await page.waitForFunction(() => document.querySelector('.dl-sha').textContent !== '');
      const rows = await page.$$eval('#dl-list [data-file]', (els) =>
        els.map((a) => {
          const slot = a.querySelector('.dl-sha');
          return [
            a.getAttribute('data-file'),
            a.getAttribute('href'),
            a.hasAttribute('download'),
            slot.textContent,
            slot.title,
          ];
        })
      );
      assert.deepEqual(rows, [
        [ROWS[0], `dl/${ROWS[0]}`, true, 'sha-256 aaaaaaaa…', 'a'.repeat(64)],
        [ROWS[1], `dl/${ROWS[1]}`, true, '', ''],
        [ROWS[2], `dl/${ROWS[2]}`, true, '', ''],
        [ROWS[3], `dl/${ROWS[3]}`, true, '', ''],
        [ROWS[4], `dl/${ROWS[4]}`, true, 'sha-256 01234567…', '0123456789abcdef'.repeat(4)],
      ]);
      assert.deepEqual(
        await page.evaluate(() => [
          document.getElementById('dl-hosted').classList.contains('hidden'),
          document.getElementById('dl-missing').classList.contains('hidden'),
        ]),
        [false, true]
      );
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await withDl.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('without dl/ (or when the list cannot be read) the build-from-source note replaces the list', async () => {
    for (const status of [404, 500]) {
      site.override('dl/SHA256SUMS.txt', status, 'nope');
      const { context, page } = await open(`${site.url}/`);
      await page.waitForFunction(() => !document.getElementById('dl-missing').classList.contains('hidden'));
      assert.equal(await page.isHidden('#dl-hosted'), true, String(status));
      assert.equal(await page.isVisible('#dl-missing'), true, String(status));
      await context.close();
    }
    site.clear('dl/SHA256SUMS.txt');
    assert.ok(site.requests.some((r) => r.path === '/dl/SHA256SUMS.txt'));
  });

  test('under reduced motion nothing moves', async () => {
    const moving = await open(`${site.url}/`);
    assert.ok((await moving.page.evaluate(() => document.getAnimations().length)) > 0, 'the page animates normally');
    await moving.context.close();

    const { context, page } = await open(`${site.url}/`, { reducedMotion: 'reduce' });
    await page.hover('.button.primary');
    const still = await page.evaluate(() => ({
      animations: document.getAnimations().length,
      glow: getComputedStyle(document.querySelector('.hero-glow')).opacity,
      scroll: getComputedStyle(document.documentElement).scrollBehavior,
    }));
    assert.deepEqual(still, { animations: 0, glow: '0.55', scroll: 'auto' });
    await context.close();
  });
});

const relaySkip = gate(assemblerMissing(), relayMissing());

describe('landing page served by the relay', { skip: relaySkip }, () => {
  test("works under the relay's headers, with and without a dl/ folder", { timeout: 120000 }, async () => {
    const tree = assemble({ glue: fs.readFileSync(fakeGlue), wasm: emptyWasm });
    const dir = tempDir('relay-dl');
    fs.cpSync(tree, dir, { recursive: true });
    fs.mkdirSync(path.join(dir, 'dl'));
    fs.writeFileSync(path.join(dir, 'dl/SHA256SUMS.txt'), `${'e'.repeat(64)}  ${ROWS[2]}\n`);
    const { browser, close } = await launchBrowser();
    const relays = [];
    try {
      for (const [root, withDl] of [
        [tree, false],
        [dir, true],
      ]) {
        const relay = await startRelay({ dir: root });
        relays.push(relay);
        const page = await (await browser.newContext()).newPage();
        const problems = watchProblems(page);
        await page.goto(`${relay.url}/`);
        await page.evaluate(() => document.fonts.ready);
        if (withDl) {
          await page.waitForFunction(
            (f) => document.querySelector(`[data-file="${f}"] .dl-sha`).textContent !== '',
            ROWS[2]
          );
          assert.equal(await page.isVisible('#dl-missing'), false);
          assert.equal(await page.textContent(`[data-file="${ROWS[2]}"] .dl-sha`), 'sha-256 eeeeeeee…');
          assert.deepEqual(problems, []);
        } else {
          await page.waitForFunction(() => !document.getElementById('dl-missing').classList.contains('hidden'));
          // The one expected complaint is the checksum list's 404.
          assert.deepEqual(
            problems.filter((p) => !p.includes('404')),
            []
          );
        }
        const digest = fs.readFileSync(path.join(root, 'quillmar.html.sha256'), 'latin1').slice(0, 64);
        assert.equal(await page.getAttribute('a[href="quillmar.html.sha256"]', 'title'), digest);
      }
    } finally {
      await close();
      for (const r of relays) await r.stop();
      fs.rmSync(path.dirname(tree), { recursive: true, force: true });
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
