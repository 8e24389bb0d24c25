// The offline bundle and the assembled tree: layout, hash pins, checksum line, file:// behaviour.
// (The bundle with the real core chatting from file:// is in cipher-path.test.mjs.)
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, assetDir } from './lib/harness.mjs';
import {
  assemble,
  assemblerMissing,
  hashSource,
  listTree,
  sha256Hex,
  tempDir,
  treeEntries,
} from './bundle-support.mjs';
import { fakeGlue } from './app-support.mjs';
import { waitForUnlockScreen, watchProblems } from './lib/page.mjs';
import { gate } from '../lib/needs.mjs';

const skip = gate(assemblerMissing());

/** A valid module with one custom section: 14 bytes, so its base64 ends in padding. */
const fakeWasm = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x71, 0x6d, 0x78]);

describe('offline bundle', { skip }, () => {
  let tree;
  let browser;
  before(async () => {
    tree = assemble({ glue: fs.readFileSync(fakeGlue), wasm: fakeWasm });
    browser = (await launchBrowser()).browser;
  });
  after(async () => {
    await browser?.close();
    if (tree) fs.rmSync(path.dirname(tree), { recursive: true, force: true });
  });

  const read = (rel) => fs.readFileSync(path.join(tree, rel));

  test('the tree holds exactly the served entries, and two runs give the same bytes', () => {
    assert.deepEqual(listTree(tree), treeEntries);
    const again = assemble({ glue: fs.readFileSync(fakeGlue), wasm: fakeWasm });
    try {
      for (const rel of treeEntries) assert.ok(read(rel).equals(fs.readFileSync(path.join(again, rel))), rel);
    } finally {
      fs.rmSync(path.dirname(again), { recursive: true, force: true });
    }
    // The tree the build wrote for the relay to embed, when there is one.
    if (fs.existsSync(path.join(assetDir, 'quillmar.html'))) assert.deepEqual(listTree(assetDir), treeEntries);
  });

  test('the checksum line is sha256sum output that sha256sum -c accepts, and refuses a changed bundle', () => {
    const line = read('quillmar.html.sha256').toString('latin1');
    assert.equal(line.length, 80);
    assert.equal(line, `${sha256Hex(read('quillmar.html'))}  quillmar.html\n`);
    assert.equal(spawnSync('sha256sum', ['-c', 'quillmar.html.sha256'], { cwd: tree }).status, 0);

    const copy = tempDir('tamper');
    try {
      const bundle = Buffer.from(read('quillmar.html'));
      bundle[bundle.length - 2] ^= 0x01;
      fs.writeFileSync(path.join(copy, 'quillmar.html'), bundle);
      fs.copyFileSync(path.join(tree, 'quillmar.html.sha256'), path.join(copy, 'quillmar.html.sha256'));
      assert.notEqual(spawnSync('sha256sum', ['-c', 'quillmar.html.sha256'], { cwd: copy }).status, 0);
    } finally {
      fs.rmSync(copy, { recursive: true, force: true });
    }
  });

  test('opened from disk: inline texts equal the files, the policy pins them, nothing else is loaded', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems = watchProblems(page);
    const loads = [];
    page.on('request', (r) => {
      if (!r.url().startsWith('data:')) loads.push(r.url());
    });
    const url = pathToFileURL(path.join(tree, 'quillmar.html')).href;
    await page.goto(url);
    // Bundle mode shows the relay field; the stand-in core then reports ready.
    await waitForUnlockScreen(page);
    assert.equal(await page.evaluate(() => document.getElementById('relay-row').hidden), false);

    const got = await page.evaluate(() => ({
      title: document.title,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      scripts: [...document.scripts].map((s) => ({ src: s.src, text: s.textContent })),
      styles: [...document.querySelectorAll('style')].map((s) => s.textContent),
      links: [...document.querySelectorAll('link')].map((l) => [l.rel, l.href.slice(0, 22)]),
      mark: document.querySelector('img.mark').src.slice(0, 22),
      wasmMeta: document.querySelector('meta[name="wasm-integrity"]'),
      hostedLinks: [...document.querySelectorAll('a[href="quillmar.html"], link[rel="manifest"]')].length,
      b64: window.KORVEX_WASM_B64,
    }));
    assert.equal(got.title, 'Quillmar — offline app');
    assert.deepEqual(
      got.scripts.map((s) => s.src),
      ['', '', '']
    );
    const texts = got.scripts.map((s) => s.text);
    assert.equal(texts[0], read('glue.js').toString('utf8'));
    assert.equal(texts[1], `window.KORVEX_WASM_B64="${fakeWasm.toString('base64')}";`);
    assert.equal(texts[2], read('app.js').toString('utf8'));
    assert.deepEqual(got.styles, [read('style.css').toString('utf8')]);
    assert.ok(Buffer.from(got.b64, 'base64').equals(fakeWasm), 'base64 decodes to exactly main.wasm');
    assert.equal(
      got.policy,
      `default-src 'none'; script-src ${texts.map(hashSource).join(' ')} 'wasm-unsafe-eval'; ` +
        `style-src ${hashSource(got.styles[0])}; img-src data:; connect-src ws: wss:; base-uri 'none'; form-action 'none'`
    );
    assert.deepEqual(got.links, [['icon', 'data:image/png;base64,']]);
    assert.equal(got.mark, 'data:image/png;base64,');
    assert.equal(got.wasmMeta, null);
    assert.equal(got.hostedLinks, 0);
    assert.deepEqual(loads, [url]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a one-byte change to any inline text makes the browser refuse it', async () => {
    const bundle = read('quillmar.html').toString('utf8');
    const cases = [
      { name: 'glue.js', text: read('glue.js').toString('utf8'), refusal: /inline script.*Content Security Policy/ },
      { name: 'app.js', text: read('app.js').toString('utf8'), refusal: /inline script.*Content Security Policy/ },
      {
        name: 'module',
        text: `window.KORVEX_WASM_B64="${fakeWasm.toString('base64')}";`,
        refusal: /inline script.*Content Security Policy/,
      },
      { name: 'style.css', text: read('style.css').toString('utf8'), refusal: /inline style.*Content Security Policy/ },
    ];
    const dir = tempDir('onebyte');
    try {
      for (const c of cases) {
        const at = bundle.indexOf(c.text);
        assert.ok(at > 0, c.name);
        // Flip the case of the text's first letter: same length, still valid markup.
        const k = at + c.text.search(/[A-Za-z]/);
        const ch = bundle[k];
        const changed =
          bundle.slice(0, k) + (ch === ch.toLowerCase() ? ch.toUpperCase() : ch.toLowerCase()) + bundle.slice(k + 1);
        const file = path.join(dir, `${c.name}.html`);
        fs.writeFileSync(file, changed);
        const context = await browser.newContext();
        const page = await context.newPage();
        const problems = watchProblems(page);
        await page.goto(pathToFileURL(file).href);
        // The refusal reaches the test as a console message some time after the load.
        for (const end = Date.now() + 10000; !problems.some((p) => c.refusal.test(p)) && Date.now() < end; ) {
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.ok(
          problems.some((p) => c.refusal.test(p)),
          `${c.name}: ${JSON.stringify(problems)}`
        );
        if (c.name === 'app.js') assert.equal(await page.evaluate(() => typeof window.korvexEmit), 'undefined');
        await context.close();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
