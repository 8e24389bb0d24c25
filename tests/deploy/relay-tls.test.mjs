// The relay's own TLS (-tls-cert, -tls-key, -redirect-addr) on loopback, with
// certificates made by openssl for each run: the page and a pair over wss,
// certificate files replaced and broken under a chatting pair, the handshake
// deadline and caps, HSTS, the redirect listener and the start-up checks.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { freePort, relayMissing, relayPath, startRelay } from '../browser/lib/harness.mjs';
import { gate, installed } from '../lib/needs.mjs';
import { sleep, until } from '../relay/attack-lib.mjs';
import { makeCertificate, serverName } from './proxies.mjs';
import { pair } from './wsclient.mjs';

const skip = gate(relayMissing(), installed('openssl', 'openssl'));

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-relay-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A certificate pair in its own folder under dir. */
function certificate(dir, name) {
  const sub = path.join(dir, name);
  fs.mkdirSync(sub);
  return makeCertificate(sub);
}

/** Replaces a file the way renewal tools do: a new file renamed over the old. */
function replaceFile(file, content) {
  fs.writeFileSync(`${file}.new`, content);
  fs.renameSync(`${file}.new`, file);
}

/** The SHA-256 fingerprint of the certificate the relay presents, and the TLS version. */
function handshake(port, opts = {}) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false, ...opts }, () => {
      const info = { fingerprint: s.getPeerCertificate().fingerprint256, protocol: s.getProtocol() };
      s.destroy();
      resolve(info);
    });
    s.once('error', reject);
  });
}

function fingerprintOf(certFile) {
  return new crypto.X509Certificate(fs.readFileSync(certFile)).fingerprint256;
}

/** One https request; resolves with status, headers and body. */
function get(port, pathname, { ca, host = serverName } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get(
      {
        port,
        host: '127.0.0.1',
        path: pathname,
        servername: host,
        headers: { Host: host },
        ca,
        rejectUnauthorized: !!ca,
      },
      (res) => {
        let body = '';
        res.on('data', (d) => {
          body += d;
        });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      }
    );
    req.once('error', reject);
  });
}

/** One plain-HTTP request with a given Host field. */
function plainGet(port, pathname, host) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.write(`GET ${pathname} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    });
    let text = '';
    s.on('data', (d) => {
      text += d;
    });
    s.once('end', () => resolve(text));
    s.once('error', reject);
  });
}

async function startTlsRelay(t, certs, args = []) {
  const relay = await startRelay({ args: ['-tls-cert', certs.cert, '-tls-key', certs.key, ...args] });
  t.after(() => relay.stop());
  return relay;
}

async function exchange(p, text) {
  p.server.send(Buffer.from(`${text} to client`));
  assert.equal((await p.client.next()).data.toString(), `${text} to client`);
  p.client.send(Buffer.from(`${text} to server`));
  assert.equal((await p.server.next()).data.toString(), `${text} to server`);
}

test('the page and a pair over TLS; certificates replaced and broken under a chatting pair', {
  skip,
  timeout: 60000,
}, async (t) => {
  const dir = tempDir(t);
  const first = certificate(dir, 'first');
  const second = certificate(dir, 'second');
  const live = { cert: path.join(dir, 'fullchain.pem'), key: path.join(dir, 'privkey.pem') };
  fs.copyFileSync(first.cert, live.cert);
  fs.copyFileSync(first.key, live.key);
  const relay = await startTlsRelay(t, live);
  assert.match(relay.log(), /open https:\/\/localhost:\d+ in two browsers/);
  assert.match(relay.log(), /tls: loaded chat\.example\.org \(ECDSA, 1 certificate, valid until /);

  const page = await get(relay.port, '/app', { ca: fs.readFileSync(first.cert) });
  assert.equal(page.status, 200);
  assert.match(page.body, /<html/i);
  assert.equal(page.headers['strict-transport-security'], 'max-age=31536000');
  // The page builds its socket address from its own scheme: wss:// here.
  for (const version of ['TLSv1.3', 'TLSv1.2']) {
    const got = await handshake(relay.port, { minVersion: version, maxVersion: version });
    assert.equal(got.protocol, version);
    assert.equal(got.fingerprint, fingerprintOf(first.cert));
  }
  await assert.rejects(handshake(relay.port, { minVersion: 'TLSv1', maxVersion: 'TLSv1.1' }));

  const chatting = await pair(`wss://127.0.0.1:${relay.port}`, 'tls-room');
  t.after(() => {
    chatting.server.close();
    chatting.client.close();
  });
  await exchange(chatting, 'before');
  // Large messages both ways at once: each is sealed in many records and
  // meets a full socket on the way.
  const big = [crypto.randomBytes(4 * 1024 * 1024 - 64), crypto.randomBytes(3 * 1024 * 1024 + 7)];
  chatting.server.send(big[0]);
  chatting.client.send(big[1]);
  const [toClient, toServer] = await Promise.all([chatting.client.next(20000), chatting.server.next(20000)]);
  assert.ok(toClient.data.equals(big[0]) && toServer.data.equals(big[1]));
  // Many small ones in a burst keep their order.
  for (let i = 0; i < 200; i++) chatting.server.send(Buffer.from(`m${i}`));
  for (let i = 0; i < 200; i++) assert.equal((await chatting.client.next()).data.toString(), `m${i}`);

  // A renewal: new files in place; new handshakes get the new certificate,
  // the open pair goes on.
  replaceFile(live.cert, fs.readFileSync(second.cert));
  replaceFile(live.key, fs.readFileSync(second.key));
  assert.ok(await until(() => relay.log().split('tls: loaded').length === 3, 8000), relay.log());
  assert.equal((await handshake(relay.port)).fingerprint, fingerprintOf(second.cert));
  await exchange(chatting, 'after renewal');

  // A broken file: the relay says why and keeps what it had.
  replaceFile(live.cert, '-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n');
  assert.ok(await until(() => relay.log().includes('tls: keeping the current certificate: '), 8000), relay.log());
  assert.match(relay.log(), /tls: keeping the current certificate: .*fullchain\.pem: /);
  assert.equal((await handshake(relay.port)).fingerprint, fingerprintOf(second.cert));
  // A key that is not the certificate's is refused the same way.
  replaceFile(live.cert, fs.readFileSync(first.cert));
  assert.ok(await until(() => relay.log().includes('the key does not belong to the first certificate'), 8000));
  assert.equal((await handshake(relay.port)).fingerprint, fingerprintOf(second.cert));
  await exchange(chatting, 'after the broken files');

  // The pair matches again; SIGHUP reads the files even when nothing changed.
  replaceFile(live.key, fs.readFileSync(first.key));
  assert.ok(await until(() => relay.log().split('tls: loaded').length === 4, 8000), relay.log());
  assert.equal((await handshake(relay.port)).fingerprint, fingerprintOf(first.cert));
  process.kill(relay.pid, 'SIGHUP');
  assert.ok(await until(() => relay.log().split('tls: loaded').length === 5, 8000), relay.log());
  await exchange(chatting, 'at the end');
});

test('a stalled handshake is cut at the head deadline and holds a place under the caps', {
  skip,
  timeout: 30000,
}, async (t) => {
  const certs = certificate(tempDir(t), 'c');
  const relay = await startTlsRelay(t, certs, ['-header-timeout', '1s', '-max-conns-per-ip', '2']);
  const stalled = [];
  const opened = Date.now();
  for (let i = 0; i < 2; i++) {
    const s = net.connect(relay.port, '127.0.0.1');
    const closed = new Promise((resolve) => s.once('close', () => resolve(Date.now() - opened)));
    s.on('error', () => {});
    stalled.push(closed);
  }
  await sleep(200);
  // Both places are taken by connections that never said a word.
  await assert.rejects(handshake(relay.port));
  const times = await Promise.all(stalled);
  for (const ms of times) assert.ok(ms >= 900 && ms < 3000, `closed after ${ms} ms`);
  // Their places are free again.
  assert.ok((await handshake(relay.port)).fingerprint);
});

test('HSTS only over TLS; the redirect listener sends plain HTTP to https', { skip, timeout: 30000 }, async (t) => {
  const certs = certificate(tempDir(t), 'c');
  const plain = await startRelay();
  t.after(() => plain.stop());
  const plainPage = await plainGet(plain.port, '/app', '127.0.0.1');
  assert.match(plainPage, /^HTTP\/1\.1 200 /);
  assert.doesNotMatch(plainPage, /strict-transport-security/i);

  const redirectPort = await freePort();
  const relay = await startTlsRelay(t, certs, ['-redirect-addr', `127.0.0.1:${redirectPort}`]);
  assert.match(relay.log(), new RegExp(`redirecting http on 127\\.0\\.0\\.1:${redirectPort} to https`));
  const cases = [
    {
      host: `${serverName}:${redirectPort}`,
      path: '/app?x=1',
      location: `https://${serverName}:${relay.port}/app?x=1`,
    },
    { host: serverName, path: '/', location: `https://${serverName}:${relay.port}/` },
    { host: '[::1]:80', path: '/ws?room=a', location: `https://[::1]:${relay.port}/ws?room=a` },
  ];
  for (const c of cases) {
    const reply = await plainGet(redirectPort, c.path, c.host);
    assert.match(reply, /^HTTP\/1\.1 308 /, c.host);
    assert.match(reply, new RegExp(`\\r\\nLocation: ${c.location.replace(/[.?[\]]/g, '\\$&')}\\r\\n`, 'i'), reply);
    assert.doesNotMatch(reply, /strict-transport-security/i);
  }
  for (const host of ['evil.example/x', 'a@b', '']) {
    assert.match(await plainGet(redirectPort, '/', host), /^HTTP\/1\.1 400 /, host);
  }
});

test('start-up: the flags go together, and files that cannot be used end the relay', {
  skip,
  timeout: 60000,
}, async (t) => {
  const dir = tempDir(t);
  const good = certificate(dir, 'good');
  const other = certificate(dir, 'other');
  // The other key forms openssl writes: SEC1 for EC, PKCS#1 for RSA.
  const sec1 = path.join(dir, 'sec1.pem');
  execFileSync('openssl', ['ec', '-in', good.key, '-out', sec1], { stdio: 'ignore' });
  const rsaKey = path.join(dir, 'rsa.pem');
  const rsaCert = path.join(dir, 'rsa-cert.pem');
  execFileSync('openssl', ['genrsa', '-traditional', '-out', rsaKey, '2048'], { stdio: 'ignore' });
  execFileSync(
    'openssl',
    ['req', '-x509', '-key', rsaKey, '-days', '1', '-subj', `/CN=${serverName}`, '-out', rsaCert],
    {
      stdio: 'ignore',
    }
  );
  assert.match(fs.readFileSync(sec1, 'utf8'), /BEGIN EC PRIVATE KEY/);
  assert.match(fs.readFileSync(rsaKey, 'utf8'), /BEGIN RSA PRIVATE KEY/);
  for (const [cert, key, algo] of [
    [good.cert, sec1, 'ECDSA'],
    [rsaCert, rsaKey, 'RSA'],
  ]) {
    const relay = await startTlsRelay(t, { cert, key });
    assert.match(relay.log(), new RegExp(`tls: loaded ${serverName} \\(${algo}, `));
    assert.equal((await handshake(relay.port)).fingerprint, fingerprintOf(cert));
    await relay.stop();
  }

  const missing = path.join(dir, 'missing.pem');
  const cases = [
    { args: ['-tls-cert', good.cert], status: 2, text: '-tls-cert and -tls-key are given together' },
    { args: ['-redirect-addr', ':0'], status: 2, text: '-redirect-addr needs -tls-cert and -tls-key' },
    { args: ['-tls-cert', missing, '-tls-key', good.key], status: 1, text: `tls: ${missing}: ` },
    { args: ['-tls-cert', good.cert, '-tls-key', good.cert], status: 1, text: 'no unencrypted PRIVATE KEY' },
    {
      args: ['-tls-cert', good.cert, '-tls-key', other.key],
      status: 1,
      text: 'the key does not belong to the first certificate',
    },
  ];
  for (const c of cases) {
    const run = spawnSync(relayPath, ['-addr', '127.0.0.1:0', ...c.args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(run.status, c.status, run.stderr);
    assert.ok(run.stderr.includes(c.text), run.stderr);
  }
  const help = spawnSync(relayPath, ['-help'], { encoding: 'utf8' });
  for (const flag of ['-redirect-addr string', '-tls-cert string', '-tls-key string']) {
    assert.ok(help.stderr.includes(`  ${flag}\n`), flag);
  }
});
