// The hosted messenger served over https through the shipped nginx
// configuration: two people chat in Chromium over wss:// end to end.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRelay, relayBuilt } from '../browser/lib/harness.mjs';
import { launch, setUp, writeAssetDir, realCoreBuilt } from '../browser/app-support.mjs';
import { have, makeCertificate, startProxy, serverName } from './proxies.mjs';

const SECURED = 'Secure channel established.';

function missing() {
  if (!relayBuilt() || !realCoreBuilt()) return 'needs quillmar-relay and the core build';
  if (!have('nginx')) return 'nginx is not installed (scripts/bootstrap installs it)';
  return false;
}

async function waitBubble(page, kind, text) {
  await page.waitForFunction(([k, t]) => [...document.querySelectorAll('#messages .bubble')]
    .some((b) => b.dataset.kind === k && b.textContent === t), [kind, text], { timeout: 20000 });
}

test('two people chat over https and wss through nginx', { skip: missing(), timeout: 180000 }, async (t) => {
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-certs-'));
  t.after(() => fs.rmSync(certDir, { recursive: true, force: true }));
  const assets = writeAssetDir();
  t.after(() => fs.rmSync(assets, { recursive: true, force: true }));
  const relay = await startRelay({ dir: assets });
  t.after(() => relay.stop());
  const proxy = await startProxy('nginx', 'nginx/quillmar.conf', { 8080: relay.port }, makeCertificate(certDir));
  t.after(() => proxy.stop());

  // The site's name resolves to loopback; the throwaway certificate is not trusted.
  const browser = await launch([`--host-resolver-rules=MAP ${serverName} 127.0.0.1`, '--ignore-certificate-errors']);
  t.after(() => browser.close());
  const open = async (url) => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(url);
    return page;
  };

  const alice = await open(`https://${serverName}:${proxy.port}/app`);
  await setUp(alice, 'alice passphrase');
  await alice.waitForFunction(() => document.getElementById('share-url').value.includes('#'));
  const link = await alice.inputValue('#share-url');
  assert.ok(link.startsWith(`https://${serverName}:${proxy.port}/app#`), link);

  const bob = await open(link);
  await setUp(bob, 'bob passphrase!');
  for (const page of [alice, bob]) {
    await page.waitForFunction((s) => [...document.querySelectorAll('#messages .bubble')]
      .some((b) => b.textContent === s), SECURED, { timeout: 30000 });
  }
  await alice.fill('#msg', 'over tls');
  await alice.press('#msg', 'Enter');
  await waitBubble(bob, 'in', 'over tls');
  await bob.fill('#msg', 'and back');
  await bob.press('#msg', 'Enter');
  await waitBubble(alice, 'in', 'and back');
  assert.equal(await alice.textContent('#peer-fp'), await bob.textContent('#local-fp'));
});
