// Chromium loads a page from a loopback server and runs the WebAssembly module
// under a policy that allows WebAssembly compilation but no eval.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveDirectory, wasmBuild, artifactDir } from './lib/harness.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/smoke');

test('the browser runs the module under a strict policy', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-smoke-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const f of fs.readdirSync(fixture)) fs.copyFileSync(path.join(fixture, f), path.join(root, f));
  for (const f of ['smoke_module.js', 'smoke_module.wasm']) {
    fs.copyFileSync(path.join(wasmBuild, 'tests', f), path.join(root, f));
  }
  const server = await serveDirectory(root, {
    'Content-Security-Policy': "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'",
  });
  const { browser, close } = await launchBrowser();
  // The browser goes first: the server's close waits for its connections.
  t.after(async () => {
    await close();
    await server.close();
  });

  const page = await browser.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (m.type() === 'error') violations.push(m.text());
  });
  await page.goto(`${server.url}/index.html`);
  await page.waitForFunction(() => document.getElementById('result').textContent !== 'pending');
  const text = await page.textContent('#result');
  await page.screenshot({ path: path.join(artifactDir('smoke'), 'smoke.png') });
  assert.equal(text, 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a');
  assert.deepEqual(violations, []);
});
