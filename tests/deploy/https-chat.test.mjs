// The hosted messenger served over https through the shipped nginx
// configuration: two people chat in Chromium over wss:// end to end.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, startRelay, relayMissing } from '../browser/lib/harness.mjs';
import { writeAssetDir, coreMissing } from '../browser/app-support.mjs';
import { openPage, say, setUp, waitSecured } from '../browser/lib/page.mjs';
import { gate } from '../lib/needs.mjs';
import { makeCertificate, proxyMissing, startProxy, serverName } from './proxies.mjs';

const skip = gate(relayMissing(), coreMissing(), proxyMissing('nginx'));

test('two people chat over https and wss through nginx', { skip, timeout: 180000 }, async (t) => {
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
  const open = async (url) => (await openPage(browser, url, { context: { ignoreHTTPSErrors: true } })).page;

  const alice = await open(`https://${serverName}:${proxy.port}/app`);
  await setUp(alice, 'alice passphrase');
  await alice.waitForFunction(() => document.getElementById('share-url').value.includes('#'));
  const link = await alice.inputValue('#share-url');
  assert.ok(link.startsWith(`https://${serverName}:${proxy.port}/app#`), link);

  const bob = await open(link);
  await setUp(bob, 'bob passphrase!');
  await Promise.all([waitSecured(alice), waitSecured(bob)]);
  await say(alice, bob, 'over tls');
  await say(bob, alice, 'and back');
  assert.equal(await alice.textContent('#peer-fp'), await bob.textContent('#local-fp'));
});
