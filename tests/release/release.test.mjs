// The release outputs of scripts/release (dist/): each executable run the way
// its users run it - linux/amd64 in an empty root, linux/arm64 under qemu-user,
// windows/amd64 under wine64 - serving the web client and pairing two sockets;
// the terminal peers of both linux platforms talking through the release relay;
// the checksum list; the site tree's landing page in Chromium.
import test, { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { freePort, launchBrowser, repoRoot, waitForPort } from '../browser/lib/harness.mjs';
import { downloadRows as ROWS } from '../browser/bundle-support.mjs';
import { openRoom, pairedClient, pairedServer } from '../deploy/wsclient.mjs';
import { home, is, startChat } from '../chat/chatproc.mjs';
import { makeCertificate, proxyMissing, serverName, startProxy } from '../deploy/proxies.mjs';
import { asRoot, builtFile, gate, skipUnmet } from '../lib/needs.mjs';

const dist = path.resolve(repoRoot, process.env.QM_DIST || 'dist');
// make test builds dist/ first; a lone `make test-js` may run without it.
const skip = gate(builtFile(path.join(dist, 'SHA256SUMS.txt'), 'dist/ (make release)'));
const version = fs.readFileSync(path.join(repoRoot, 'VERSION'), 'utf8').trim();
const SHIPPED = [
  'quillmar-relay_linux_amd64',
  'quillmar-relay_linux_arm64',
  'quillmar-relay_windows_amd64.exe',
  'quillmar-chat_linux_amd64',
  'quillmar-chat_linux_arm64',
];
const wine = '/usr/lib/wine/wine64';
// Wine keeps its prefix (a Windows folder tree) under build/; the first start
// creates it, which takes half a minute.
const wineEnv = { WINEPREFIX: path.join(repoRoot, 'build/wine'), WINEDEBUG: '-all', DISPLAY: '' };

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function releaseVersion() {
  // A v* tag on the commit wins over the VERSION file.
  try {
    const tag = execFileSync('git', ['describe', '--tags', '--exact-match', '--match', 'v[0-9]*', 'HEAD'], {
      cwd: repoRoot,
      stdio: ['ignore', 'pipe', 'ignore'],
    })
      .toString()
      .trim();
    if (tag) return tag.slice(1);
  } catch {
    /* no tag */
  }
  return version;
}

/** Runs a command to its end within ms; its status and output. */
function run(cmd, args, { env = {}, ms = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.stderr.on('data', (d) => {
      err += d;
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${cmd} ${args.join(' ')}: no end within ${ms} ms`));
    }, ms);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out, err });
    });
  });
}

/**
 * Starts a relay command line that ends in "-addr 127.0.0.1:PORT" and waits
 * (at most ms) until the port takes connections.
 */
async function startServer(cmd, args, { env = {}, ms = 120000 } = {}) {
  const port = await freePort();
  const child = spawn(cmd, [...args, '-addr', `127.0.0.1:${port}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let gone = false;
  exited.then(() => {
    gone = true;
  });
  try {
    await waitForPort(port, ms, exited, cmd);
  } catch (e) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
    throw new Error(`${e.message}: ${log}`);
  }
  return {
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (gone) return;
      // The whole group: wine's loader and the program are separate processes.
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        /* gone */
      }
      const timer = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          /* gone */
        }
      }, 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** What every executable must do: serve the messenger page and pair a room. */
async function checkServes(relay) {
  const res = await fetch(`${relay.url}/app`, { signal: AbortSignal.timeout(20000) });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(res.headers.get('x-frame-options'), 'DENY');
  assert.match(await res.text(), /<script src="app\.js"/);

  const base = relay.url.replace('http:', 'ws:');
  const first = openRoom(base, 'release-check-room');
  await first.opened;
  const second = openRoom(base, 'release-check-room');
  await second.opened;
  try {
    const a = await first.next(20000);
    const b = await second.next(20000);
    assert.deepEqual([String(a.data), String(b.data)], [pairedServer, pairedClient]);
    // Every byte value, both ways, beyond one small frame.
    const payload = Buffer.alloc(70000, 0);
    for (let i = 0; i < payload.length; i++) payload[i] = (i * 7) & 0xff;
    first.send(payload);
    const got = await second.next(20000);
    assert.equal(got.isBinary, true);
    assert.ok(got.data.equals(payload), 'binary message changed on the way');
    second.send(Buffer.from([0, 255, 1]));
    const back = await first.next(20000);
    assert.deepEqual([...back.data], [0, 255, 1]);
  } finally {
    first.close();
    second.close();
  }
}

/** The same over the relay's own TLS: /app over https with HSTS, and a pair over wss. */
async function checkServesTls(relay, certFile) {
  const port = new URL(relay.url).port;
  const page = await new Promise((resolve, reject) => {
    const req = https.get(
      { port, host: '127.0.0.1', path: '/app', servername: serverName, ca: fs.readFileSync(certFile), timeout: 20000 },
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
  assert.equal(page.status, 200);
  assert.equal(page.headers['strict-transport-security'], 'max-age=31536000');
  assert.match(page.body, /<script src="app\.js"/);
  const base = `wss://127.0.0.1:${port}`;
  const first = openRoom(base, 'release-tls-room');
  await first.opened;
  const second = openRoom(base, 'release-tls-room');
  await second.opened;
  try {
    assert.deepEqual(
      [String((await first.next(20000)).data), String((await second.next(20000)).data)],
      [pairedServer, pairedClient]
    );
    // Larger than one TLS record, both ways.
    const payload = crypto.randomBytes(200000);
    first.send(payload);
    second.send(payload.subarray(0, 70000));
    assert.ok((await second.next(20000)).data.equals(payload));
    assert.ok((await first.next(20000)).data.equals(payload.subarray(0, 70000)));
  } finally {
    first.close();
    second.close();
  }
}

/** Program headers of an ELF executable: its machine and the segment types. */
function elfInfo(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), '\x7fELF');
  assert.equal(b[4], 2, '64-bit');
  const machine = b.readUInt16LE(18);
  const phoff = Number(b.readBigUInt64LE(32));
  const phentsize = b.readUInt16LE(54);
  const phnum = b.readUInt16LE(56);
  const types = [];
  for (let i = 0; i < phnum; i++) types.push(b.readUInt32LE(phoff + i * phentsize));
  return { machine, types };
}
const PT_DYNAMIC = 2;
const PT_INTERP = 3;

/** The DLLs a PE executable imports, read from its import directory. */
function peImports(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 2), 'MZ');
  const pe = b.readUInt32LE(0x3c);
  assert.equal(b.toString('latin1', pe, pe + 4), 'PE\0\0');
  const machine = b.readUInt16LE(pe + 4);
  const sections = b.readUInt16LE(pe + 6);
  const optSize = b.readUInt16LE(pe + 20);
  const opt = pe + 24;
  assert.equal(b.readUInt16LE(opt), 0x20b, 'PE32+');
  const subsystem = b.readUInt16LE(opt + 68);
  const importRva = b.readUInt32LE(opt + 112 + 8);
  const secTable = opt + optSize;
  const toOffset = (rva) => {
    for (let i = 0; i < sections; i++) {
      const s = secTable + i * 40;
      const va = b.readUInt32LE(s + 12);
      const size = Math.max(b.readUInt32LE(s + 8), b.readUInt32LE(s + 16));
      if (rva >= va && rva < va + size) return rva - va + b.readUInt32LE(s + 20);
    }
    throw new Error(`RVA ${rva} in no section`);
  };
  const dlls = [];
  for (let d = toOffset(importRva); b.readUInt32LE(d + 12) !== 0; d += 20) {
    const n = toOffset(b.readUInt32LE(d + 12));
    dlls.push(b.toString('latin1', n, b.indexOf(0, n)).toLowerCase());
  }
  return { machine, subsystem, dlls, timestamp: b.readUInt32LE(pe + 8) };
}

describe('release executables', { skip }, () => {
  test('SHA256SUMS.txt lists exactly the shipped executables, sorted, in sha256sum -c form', () => {
    const lines = fs.readFileSync(path.join(dist, 'SHA256SUMS.txt'), 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.deepEqual(
      lines.map((l) => l.slice(66)),
      [...SHIPPED].sort()
    );
    for (const line of lines) {
      assert.match(line, /^[0-9a-f]{64} {2}\S+$/);
      assert.equal(line.slice(0, 64), sha256(path.join(dist, line.slice(66))), line);
    }
    execFileSync('sha256sum', ['-c', '--quiet', 'SHA256SUMS.txt'], { cwd: dist });
    // The site tree carries the same files under dl/.
    for (const f of [...SHIPPED, 'SHA256SUMS.txt']) {
      assert.ok(fs.readFileSync(path.join(dist, 'site/dl', f)).equals(fs.readFileSync(path.join(dist, f))), f);
    }
    assert.ok(fs.existsSync(path.join(dist, 'site/index.html')) && fs.existsSync(path.join(dist, 'site/main.wasm')));
  });

  test('the linux executables are static: no interpreter, no dynamic section', () => {
    for (const [file, machine] of [
      ['quillmar-relay_linux_amd64', 62],
      ['quillmar-relay_linux_arm64', 183],
      ['quillmar-chat_linux_amd64', 62],
      ['quillmar-chat_linux_arm64', 183],
    ]) {
      const info = elfInfo(path.join(dist, file));
      assert.equal(info.machine, machine, file);
      assert.ok(!info.types.includes(PT_INTERP), `${file} names a program interpreter`);
      assert.ok(!info.types.includes(PT_DYNAMIC), `${file} has a dynamic section`);
    }
  });

  test('the windows executable is a 64-bit console program importing only Windows system DLLs', () => {
    const pe = peImports(path.join(dist, 'quillmar-relay_windows_amd64.exe'));
    assert.equal(pe.machine, 0x8664);
    assert.equal(pe.subsystem, 3, 'console subsystem');
    assert.equal(pe.timestamp, 0, 'no link time stamp');
    const system = new Set([
      'kernel32.dll',
      'advapi32.dll',
      'ws2_32.dll',
      'mswsock.dll',
      'msvcrt.dll',
      'bcrypt.dll',
      'user32.dll',
      'ntdll.dll',
    ]);
    assert.deepEqual(
      pe.dlls.filter((d) => !system.has(d)),
      [],
      `imports ${pe.dlls.join(', ')}`
    );
  });

  test('linux/amd64 runs in an empty root: -version, then serves /app and pairs a room', async (t) => {
    if (skipUnmet(t, asRoot('chroot into an empty root'))) return;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-empty-root-'));
    try {
      fs.copyFileSync(path.join(dist, 'quillmar-relay_linux_amd64'), path.join(root, 'relay'));
      fs.chmodSync(path.join(root, 'relay'), 0o755);
      assert.deepEqual(fs.readdirSync(root), ['relay']);
      const v = await run('chroot', [root, '/relay', '-version'], { ms: 20000 });
      assert.deepEqual([v.code, v.out], [0, `quillmar-relay ${releaseVersion()}\n`]);
      const relay = await startServer('chroot', [root, '/relay'], { ms: 20000 });
      try {
        await checkServes(relay);
        assert.match(relay.log(), /relay listening on 127\.0\.0\.1:\d+, serving embedded assets/);
      } finally {
        await relay.stop();
      }
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });

  test('linux/arm64 under qemu-user: -version, then serves /app and pairs a room', async () => {
    const exe = path.join(dist, 'quillmar-relay_linux_arm64');
    const v = await run('qemu-aarch64', [exe, '-version'], { ms: 30000 });
    assert.deepEqual([v.code, v.out], [0, `quillmar-relay ${releaseVersion()}\n`]);
    const relay = await startServer('qemu-aarch64', [exe], { ms: 30000 });
    try {
      await checkServes(relay);
    } finally {
      await relay.stop();
    }
  });

  test('windows/amd64 under wine64: -version, then serves /app and pairs a room', async () => {
    const exe = path.join(dist, 'quillmar-relay_windows_amd64.exe');
    fs.mkdirSync(wineEnv.WINEPREFIX, { recursive: true });
    const v = await run(wine, [exe, '-version'], { env: wineEnv, ms: 180000 });
    assert.equal(v.code, 0, v.err);
    assert.equal(v.out.replace(/\r\n/g, '\n'), `quillmar-relay ${releaseVersion()}\n`);
    const relay = await startServer(wine, [exe], { env: wineEnv, ms: 120000 });
    try {
      await checkServes(relay);
      // Files from a folder on disk too (the Windows form of the asset directory).
      const res = await fetch(`${relay.url}/docs/`, { signal: AbortSignal.timeout(20000) });
      assert.equal(res.status, 200);
    } finally {
      await relay.stop();
    }
  });

  test('windows/amd64 serves a site directory and refuses paths out of it', async () => {
    const exe = path.join(dist, 'quillmar-relay_windows_amd64.exe');
    const relay = await startServer(wine, [exe, '-dir', path.join(dist, 'site')], { env: wineEnv, ms: 120000 });
    try {
      const sums = await fetch(`${relay.url}/dl/SHA256SUMS.txt`, { signal: AbortSignal.timeout(20000) });
      assert.equal(sums.status, 200);
      assert.equal(await sums.text(), fs.readFileSync(path.join(dist, 'SHA256SUMS.txt'), 'utf8'));
      const listing = await fetch(`${relay.url}/docs/`, { signal: AbortSignal.timeout(20000) });
      assert.match(await listing.text(), /PROTOCOL\.md/);
      // Backslashes and drive or stream markers are separators to Windows, not names.
      // (dist/SHA256SUMS.txt is two levels up from site/dl/.)
      for (const p of [
        '/dl/..%5c..%5cSHA256SUMS.txt',
        '/%5cWindows%5cwin.ini',
        '/index.html::$DATA',
        '/C:/Windows/win.ini',
      ]) {
        const res = await fetch(`${relay.url}${p}`, { signal: AbortSignal.timeout(20000) });
        assert.equal(res.status, 404, p);
      }
    } finally {
      await relay.stop();
    }
  });

  test('TLS inside each relay: amd64 in an empty root, arm64 under qemu-user, windows under wine64', async (t) => {
    if (skipUnmet(t, asRoot('chroot into an empty root'))) return;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-tls-root-'));
    try {
      const certs = makeCertificate(root);
      fs.copyFileSync(path.join(dist, 'quillmar-relay_linux_amd64'), path.join(root, 'relay'));
      fs.chmodSync(path.join(root, 'relay'), 0o755);
      const tlsArgs = (dir) => [
        '-tls-cert',
        path.join(dir, 'fullchain.pem'),
        '-tls-key',
        path.join(dir, 'privkey.pem'),
      ];
      const runs = [
        ['chroot', [root, '/relay', ...tlsArgs('/')], {}],
        ['qemu-aarch64', [path.join(dist, 'quillmar-relay_linux_arm64'), ...tlsArgs(root)], {}],
        [wine, [path.join(dist, 'quillmar-relay_windows_amd64.exe'), ...tlsArgs(root)], wineEnv],
      ];
      for (const [cmd, args, env] of runs) {
        const relay = await startServer(cmd, args, { env, ms: 120000 });
        try {
          await checkServesTls(relay, certs.cert);
          assert.match(relay.log(), /tls: loaded chat\.example\.org \(ECDSA, 1 certificate, /);
        } finally {
          await relay.stop();
        }
      }
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });

  test('quillmar-chat: amd64 in an empty root and arm64 under qemu-user pair through the release relay', async (t) => {
    if (skipUnmet(t, asRoot('chroot into an empty root'))) return;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-chat-root-'));
    fs.copyFileSync(path.join(dist, 'quillmar-chat_linux_amd64'), path.join(root, 'chat'));
    fs.chmodSync(path.join(root, 'chat'), 0o755);
    const amd64 = ['chroot', root, '/chat'];
    const arm64 = ['qemu-aarch64', path.join(dist, 'quillmar-chat_linux_arm64')];
    const relay = await startServer(path.join(dist, 'quillmar-relay_linux_amd64'), [], { ms: 20000 });
    const other = home();
    try {
      for (const cmd of [amd64, arm64]) {
        const v = await run(cmd[0], [...cmd.slice(1), '-version'], { ms: 30000 });
        assert.deepEqual([v.code, v.out], [0, `quillmar-chat ${releaseVersion()}\n`], cmd.join(' '));
      }
      const relayArgs = ['-relay', `${relay.url.replace('http:', 'ws:')}/ws`];
      // Its identity lives inside the root.
      const waiter = startChat(path.join(root, 'me'), [...relayArgs, '-wait', '60', 'release-chat-room'], {
        input: 'ignore',
        command: amd64,
        identity: '/me/identity.json',
      });
      const waiterId = await waiter.next(is.identity());
      await waiter.next(is.status('waiting'));
      const sender = startChat(other, [...relayArgs, '-send', 'from arm64 ✓', 'release-chat-room'], { command: arm64 });
      assert.equal((await sender.next(is.peer(), 30000)).fingerprint, waiterId.fingerprint);
      assert.equal(await sender.exit, 0, sender.stderr());
      await waiter.next(is.message('in', 'from arm64 ✓'), 30000);
      assert.equal(await waiter.exit, 0, waiter.stderr());
      assert.equal(waiter.events.find(is.peer()).fingerprint, sender.events.find(is.identity()).fingerprint);
      // The identity file was made in the root with the modes a person's would have.
      assert.equal(fs.statSync(path.join(root, 'me/identity.json')).mode & 0o777, 0o600);
    } finally {
      await relay.stop();
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(other, { recursive: true, force: true });
    }
  });

  test('quillmar-chat linux/amd64 in an empty root: wss:// by host name, checked against a CA bundle where Fedora keeps it', async (t) => {
    if (skipUnmet(t, asRoot('chroot into an empty root'), proxyMissing('nginx'))) return;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-chat-root-'));
    const certs = makeCertificate(fs.mkdtempSync(path.join(os.tmpdir(), 'qm-certs-')));
    fs.copyFileSync(path.join(dist, 'quillmar-chat_linux_amd64'), path.join(root, 'chat'));
    fs.chmodSync(path.join(root, 'chat'), 0o755);
    fs.mkdirSync(path.join(root, 'etc'));
    fs.writeFileSync(path.join(root, 'etc/hosts'), `127.0.0.1 ${serverName}\n`);
    const relay = await startServer(path.join(dist, 'quillmar-relay_linux_amd64'), [], { ms: 20000 });
    let proxy;
    try {
      proxy = await startProxy('nginx', 'nginx/quillmar.conf', { 8080: Number(new URL(relay.url).port) }, certs);
      const wss = `wss://${serverName}:${new URL(proxy.wsUrl).port}/ws`;
      // (Without the variables that would name a trust store instead.)
      const attempt = () =>
        startChat(root, ['-relay', wss, '-timeout', '2', 'alone'], {
          input: 'ignore',
          identity: '/me/identity.json',
          command: ['env', '-u', 'SSL_CERT_FILE', '-u', 'SSL_CERT_DIR', 'chroot', root, '/chat'],
        });
      // No trust store in the root: the certificate is refused.
      const refused = attempt();
      assert.match(
        (await refused.next(is.status('error'))).cause,
        new RegExp(`^TLS: certificate of ${serverName} not accepted: `)
      );
      assert.equal(await refused.exit, 3);
      // The bundle in Fedora's place: verified, the relay answers, nobody comes.
      fs.mkdirSync(path.join(root, 'etc/pki/tls/certs'), { recursive: true });
      fs.copyFileSync(certs.cert, path.join(root, 'etc/pki/tls/certs/ca-bundle.crt'));
      const trusted = attempt();
      await trusted.next(is.status('waiting'));
      assert.equal(await trusted.exit, 5, trusted.stderr());
      assert.equal(
        trusted.events.filter(is.status('error')).at(-1).detail,
        'timed out after 2 s without a secured conversation'
      );
    } finally {
      await proxy?.stop();
      await relay.stop();
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(path.dirname(certs.cert), { recursive: true, force: true });
    }
  });

  describe('landing page of the site tree', () => {
    let relay;
    let browser;
    before(async () => {
      relay = await startServer(path.join(dist, 'quillmar-relay_linux_amd64'), ['-dir', path.join(dist, 'site')], {
        ms: 20000,
      });
      browser = (await launchBrowser()).browser;
    });
    after(async () => {
      await browser?.close();
      await relay?.stop();
    });

    test('lists the five downloads and shows the checksums of the three built ones', async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${relay.url}/`);
      await page.waitForFunction(() => document.querySelectorAll('.dl-sha[title]').length >= 3, null, {
        timeout: 20000,
      });
      const rows = await page.$$eval('#dl-list a', (as) =>
        as.map((a) => ({
          href: a.getAttribute('href'),
          file: a.dataset.file,
          download: a.hasAttribute('download'),
          sha: a.querySelector('.dl-sha').textContent,
          title: a.querySelector('.dl-sha').title,
        }))
      );
      assert.deepEqual(
        rows.map((r) => [r.href, r.file, r.download]),
        ROWS.map((f) => [`dl/${f}`, f, true])
      );
      for (const r of rows) {
        if (SHIPPED.includes(r.file)) {
          const digest = sha256(path.join(dist, r.file));
          assert.deepEqual([r.sha, r.title], [`sha-256 ${digest.slice(0, 8)}…`, digest], r.file);
        } else {
          assert.deepEqual([r.sha, r.title], ['', ''], r.file);
        }
      }
      assert.equal(await page.isVisible('#dl-hosted'), true);
      assert.equal(await page.isVisible('#dl-missing'), false);
      // The links lead to the files themselves, as downloads.
      const res = await fetch(`${relay.url}/dl/quillmar-relay_linux_arm64`);
      assert.equal(res.headers.get('content-disposition'), 'attachment; filename="quillmar-relay_linux_arm64"');
      assert.equal(
        crypto
          .createHash('sha256')
          .update(Buffer.from(await res.arrayBuffer()))
          .digest('hex'),
        sha256(path.join(dist, 'quillmar-relay_linux_arm64'))
      );
      await context.close();
    });
  });
});
