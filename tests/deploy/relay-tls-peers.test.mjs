// Real peers against the relay's own TLS, no proxy in front: two terminal
// peers with -cacert, and two Chromium pages that load /app over https and
// chat over wss://.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, relayMissing, startRelay } from '../browser/lib/harness.mjs';
import { coreMissing, writeAssetDir } from '../browser/app-support.mjs';
import { openPage, say, setUp, waitSecured } from '../browser/lib/page.mjs';
import { chatMissing, home, is, startChat } from '../chat/chatproc.mjs';
import { gate, installed } from '../lib/needs.mjs';
import { makeCertificate, serverName } from './proxies.mjs';

const needs = [relayMissing(), installed('openssl', 'openssl')];

async function tlsRelay(t, opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-relay-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const certs = makeCertificate(dir);
  const relay = await startRelay({ ...opts, args: ['-tls-cert', certs.cert, '-tls-key', certs.key] });
  t.after(() => relay.stop());
  return { relay, certs };
}

test('terminal peers over wss with -cacert', { skip: gate(...needs, chatMissing()), timeout: 60000 }, async (t) => {
  const { relay, certs } = await tlsRelay(t);
  const homes = [home(), home(), home()];
  t.after(() => {
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });
  // The certificate names 127.0.0.1, which the peer checks.
  const wss = `wss://127.0.0.1:${relay.port}/ws`;
  const refused = startChat(homes[0], ['-relay', wss, 'room'], { input: 'ignore' });
  assert.match((await refused.next(is.status('error'))).cause, /^TLS: certificate of 127\.0\.0\.1 not accepted: /);
  assert.equal(await refused.exit, 3);

  const alice = startChat(homes[1], ['-relay', wss, '-cacert', certs.cert, '-wait', '30', 'tls-room'], {
    input: 'ignore',
  });
  await alice.next(is.status('waiting'));
  const bob = startChat(homes[2], ['-relay', wss, '-cacert', certs.cert, '-send', 'straight to the relay', 'tls-room']);
  assert.equal(await bob.exit, 0);
  await alice.next(is.message('in', 'straight to the relay'));
  assert.equal(await alice.exit, 0);
});

test('two pages load over https and chat over wss', {
  skip: gate(...needs, coreMissing()),
  timeout: 180000,
}, async (t) => {
  const assets = writeAssetDir();
  t.after(() => fs.rmSync(assets, { recursive: true, force: true }));
  const { relay, certs } = await tlsRelay(t, { dir: assets });
  // Chromium trusts this one key only, not certificate errors in general.
  const spki = crypto
    .createHash('sha256')
    .update(crypto.createPublicKey(fs.readFileSync(certs.cert)).export({ type: 'spki', format: 'der' }))
    .digest('base64');
  const browser = await launch([
    `--host-resolver-rules=MAP ${serverName} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${spki}`,
  ]);
  t.after(() => browser.close());
  const origin = `https://${serverName}:${relay.port}`;
  const sockets = [];
  const open = async (url) => {
    const { page } = await openPage(browser, url);
    page.on('websocket', (ws) => sockets.push(ws.url()));
    return page;
  };

  const alice = await open(`${origin}/app`);
  assert.equal(await alice.evaluate(() => window.isSecureContext), true);
  await setUp(alice, 'alice passphrase');
  await alice.waitForFunction(() => document.getElementById('share-url').value.includes('#'));
  const link = await alice.inputValue('#share-url');
  assert.ok(link.startsWith(`${origin}/app#`), link);

  const bob = await open(link);
  await setUp(bob, 'bob passphrase!');
  await Promise.all([waitSecured(alice), waitSecured(bob)]);
  await say(alice, bob, 'over the relay’s own tls');
  await say(bob, alice, 'and back');
  assert.ok(
    sockets.length > 0 && sockets.every((u) => u.startsWith(`wss://${serverName}:${relay.port}/ws?`)),
    sockets.join()
  );
});
