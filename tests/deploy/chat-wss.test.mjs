// Two terminal peers over wss:// through the shipped nginx configuration: certificate and host checks on by default, a private CA with -cacert.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRelay, relayMissing } from '../browser/lib/harness.mjs';
import { chatMissing, home, startChat, is } from '../chat/chatproc.mjs';
import { gate } from '../lib/needs.mjs';
import { makeCertificate, proxyMissing, startProxy } from './proxies.mjs';

const skip = gate(relayMissing(), chatMissing(), proxyMissing('nginx'));

test('terminal to terminal over wss through nginx', { skip, timeout: 120000 }, async (t) => {
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-certs-'));
  t.after(() => fs.rmSync(certDir, { recursive: true, force: true }));
  const relay = await startRelay();
  t.after(() => relay.stop());
  const certs = makeCertificate(certDir);
  const proxy = await startProxy('nginx', 'nginx/quillmar.conf', { 8080: relay.port }, certs);
  t.after(() => proxy.stop());
  const homes = [home(), home(), home()];
  t.after(() => {
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });
  // The certificate names 127.0.0.1: the address is checked against it.
  const wss = `${proxy.wsUrl}/ws`;

  // The system's trust store does not know the throwaway certificate.
  const refused = startChat(homes[0], ['-relay', wss, 'room'], { input: 'ignore' });
  const err = await refused.next(is.status('error'));
  assert.equal(err.detail, 'relay: websocket error');
  assert.match(err.cause, /^TLS: certificate of 127\.0\.0\.1 not accepted: /);
  assert.equal(await refused.exit, 3);

  const alice = startChat(homes[1], ['-relay', wss, '-cacert', certs.cert, '-wait', '30', 'tls-room'], {
    input: 'ignore',
  });
  await alice.next(is.status('waiting'));
  const bob = startChat(homes[2], ['-relay', wss, '-cacert', certs.cert, '-send', 'over tls', 'tls-room']);
  assert.equal(await bob.exit, 0);
  await alice.next(is.message('in', 'over tls'));
  assert.equal(await alice.exit, 0);

  // -insecure skips the checks (and says nothing more).
  const loose = startChat(homes[0], ['-relay', wss, '-insecure', '-timeout', '1', 'alone'], { input: 'ignore' });
  await loose.next(is.status('waiting'));
  assert.equal(await loose.exit, 5);
});
