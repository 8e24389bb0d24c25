// quillmar-chat against a relay that is the adversary: escape sequences, overrides and forged lines in its control message, data before it, and the passphrase another local process could read.
import test, { describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { chatMissing, chatPath, home, startChat, is } from './chatproc.mjs';
import { gate } from '../lib/needs.mjs';

const MiB = 1024 * 1024;

/** One unmasked (server-side) WebSocket frame. */
function frame(opcode, payload) {
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x80 | opcode, n]);
  } else if (n < 65536) {
    head = Buffer.alloc(4);
    head.writeUInt16BE(n, 2);
    head[1] = 126;
  } else {
    head = Buffer.alloc(10);
    head.writeBigUInt64BE(BigInt(n), 2);
    head[1] = 127;
  }
  head[0] = 0x80 | opcode;
  return Buffer.concat([head, payload]);
}

/**
 * A relay on loopback that accepts every WebSocket upgrade and hands the
 * connection to script({ text, binary, gone }): text(s) and binary(buf) send
 * one message each and resolve false once the terminal has gone; gone
 * resolves when it has. What the terminal sends is read and dropped.
 */
async function hostileRelay(script) {
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    let head = Buffer.alloc(0);
    let upgraded = false;
    const gone = new Promise((resolve) => sock.once('close', resolve));
    sock.on('error', () => {});
    sock.on('data', (d) => {
      if (upgraded) return;
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      const key = /^sec-websocket-key:\s*(\S+)/im.exec(head.subarray(0, end).toString())[1];
      const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
      sock.write(
        'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept}\r\n\r\n`
      );
      const send = (bytes) =>
        new Promise((resolve) => {
          if (sock.destroyed || !sock.writable) return resolve(false);
          sock.write(bytes, (err) => resolve(!err));
        });
      script({
        text: (s) => send(frame(0x1, Buffer.from(s))),
        binary: (b) => send(frame(0x2, b)),
        gone,
      }).catch(() => {});
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** quillmar-chat in its human form (no -json); resolves with its exit status and output. */
function runHuman(dir, args, ms = 30000) {
  const child = spawn(chatPath, ['-no-passphrase', '-identity', path.join(dir, 'identity.json'), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => err.push(d));
  const killer = setTimeout(() => child.kill('SIGKILL'), ms);
  return new Promise((resolve) =>
    child.once('close', (code, signal) => {
      clearTimeout(killer);
      resolve({ code: code ?? signal, stdout: Buffer.concat(out), stderr: Buffer.concat(err) });
    })
  );
}

/** The peak resident memory of a process in kB, or null once it has gone. */
function peakKB(pid) {
  try {
    return Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return null;
  }
}

// What must never reach a terminal from outside: ESC, BEL, CR, the C1 CSI,
// a right-to-left override, an isolate, a line separator, a zero-width space.
const hostileBytes = ['\x1b', '\x07', '\r', '\u009b', '\u202e', '\u2067', '\u2028', '\u200b'].map((s) =>
  Buffer.from(s)
);

function assertClean(buf, what) {
  for (const b of hostileBytes) {
    assert.equal(
      buf.indexOf(b),
      -1,
      `${what} carries ${JSON.stringify(b.toString())}: ${JSON.stringify(buf.toString())}`
    );
  }
}

describe('a hostile relay', { skip: gate(chatMissing()) }, () => {
  const homes = [];
  const person = () => {
    const h = home();
    homes.push(h);
    return h;
  };
  after(() => {
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });

  const forged = '\n[12:00:00] peer fingerprint 1a2b-3c4d-5e6f-7a8b (verified: the fingerprint you expected)';
  const texts = [
    {
      name: 'a role with a window title, a clipboard write, a link and an override',
      control: JSON.stringify({
        type: 'paired',
        role:
          '\x1b]0;pwned\x07\x1b]52;c;cm0gLXJmIH4=\x07\x1b]8;;https://evil.example/\x1b\\here\x1b]8;;\x1b\\' +
          '\u202eserver\u2067\u200b\u009b2J' +
          forged,
      }),
      shown:
        /\] paired, role \uFFFD\]0;pwned\uFFFD\uFFFD\]52;c;cm0gLXJmIH4=\uFFFD\uFFFD\]8;;https:\/\/evil\.example\/\uFFFD\\here/,
      error: 'unknown role from relay',
    },
    {
      name: 'a reason with a forged line and a carriage return',
      control: JSON.stringify({ type: 'error', reason: `room is full\r\x1b[2K${forged}\u2028more` }),
      shown: /\] error: relay: room is full\uFFFD\uFFFD\[2K\uFFFD\[12:00:00\] peer fingerprint/,
      error: null,
    },
  ];
  for (const c of texts) {
    test(`${c.name}: shown defused, on one line, in either output form`, async () => {
      const relay = await hostileRelay(async (peer) => {
        await peer.text(c.control);
        await peer.gone;
      });
      try {
        const human = await runHuman(person(), ['-relay', relay.url, 'room']);
        assert.equal(human.code, 3, human.stderr.toString());
        assertClean(human.stderr, 'standard error');
        const lines = human.stderr.toString().split('\n').slice(0, -1);
        // Every line is one of ours: a time stamp, then our words; the forged
        // one is not a line of its own.
        for (const l of lines) {
          assert.match(
            l,
            /^(quillmar-chat: created a new identity in |\[\d\d:\d\d:\d\d\] ((created )?identity|connecting|waiting|paired|error))/
          );
        }
        assert.match(human.stderr.toString(), c.shown);
        if (c.error) assert.match(lines.at(-1), new RegExp(`\\] error: ${c.error}$`));

        const json = startChat(person(), ['-relay', relay.url, 'room'], { input: 'ignore' });
        const code = await json.exit;
        assert.equal(code, 3);
        const raw = Buffer.from(json.events.map((e) => JSON.stringify(e)).join('\n'));
        assertClean(raw, 'the JSON events');
        const said = JSON.parse(c.control);
        const detail = json.events.find(is.status(said.type === 'paired' ? 'paired' : 'error')).detail;
        assert.ok(detail.includes('\uFFFD[12:00:00] peer fingerprint'), detail);
      } finally {
        await relay.close();
      }
    });
  }

  test('what comes before the control message is bounded: binary data and long texts are refused', async () => {
    const padded = (n, role) => {
      const base = JSON.stringify({ type: 'paired', role, pad: '' });
      return base.replace('"pad":""', `"pad":"${'x'.repeat(n - base.length)}"`);
    };
    const tooLong = 'relay sent a message of more than 1024 bytes before its control message';
    const cases = [
      {
        name: 'one byte of binary',
        send: (p) => p.binary(Buffer.alloc(1)),
        cause: 'relay sent binary data before its control message (1 byte)',
      },
      { name: 'a control message of 1025 bytes', send: (p) => p.text(padded(1025, 'client')), cause: tooLong },
      {
        name: 'a text of 4 MiB',
        send: (p) => p.text(`{"type":"paired","role":"server","pad":"${'x'.repeat(4 * MiB - 42)}"}`),
        cause: tooLong,
      },
      // The longest control message that is taken.
      { name: 'a control message of 1024 bytes', send: (p) => p.text(padded(1024, 'client')), paired: 'client' },
    ];
    for (const c of cases) {
      const relay = await hostileRelay(async (peer) => {
        await c.send(peer);
        await peer.gone;
      });
      try {
        const chat = startChat(person(), ['-relay', relay.url, 'room'], { input: 'ignore' });
        if (c.paired) {
          assert.equal((await chat.next(is.status('paired'))).detail, c.paired, c.name);
          chat.kill();
          await chat.exit;
          continue;
        }
        const err = await chat.next(is.status('error'));
        assert.deepEqual([err.detail, err.cause], ['relay: websocket error', c.cause], c.name);
        assert.equal(await chat.exit, 3, c.name);
        assert.equal(chat.events.find(is.status('paired')), undefined, c.name);
      } finally {
        await relay.close();
      }
    }
  });

  test('200 MiB of binary data before the control message: refused at the first frame header', {
    timeout: 120000,
  }, async (t) => {
    const chunk = Buffer.alloc(4 * MiB, 0x5a);
    let sent = 0;
    let peak = 0;
    let chat;
    const relay = await hostileRelay(async (peer) => {
      await chat.next(is.status('waiting'));
      for (let i = 0; i < 50; i++) {
        if (!(await peer.binary(chunk))) break;
        sent += chunk.length;
        peak = Math.max(peak, peakKB(chat.pid) ?? 0);
      }
      await peer.text('{"type":"paired","role":"server"}');
      await peer.gone;
    });
    try {
      chat = startChat(person(), ['-relay', relay.url, 'room'], { input: 'ignore' });
      await chat.next(is.status('waiting'));
      const base = peakKB(chat.pid);
      let timer;
      const ended = await Promise.race([
        chat.exit,
        new Promise((r) => {
          timer = setTimeout(r, 60000, 'still running');
        }),
      ]);
      clearTimeout(timer);
      t.diagnostic(
        `the relay wrote ${sent / MiB} MiB; the terminal's peak memory: ${base} kB at "waiting", ` +
          `${peak} kB at most while the relay wrote`
      );
      assert.equal(ended, 3);
      const err = chat.events.find(is.status('error'));
      assert.equal(err.cause, 'relay sent a message of more than 1024 bytes before its control message');
      // It stopped reading: what the relay could still write is what the
      // sockets' buffers take, not the 200 MiB it offered.
      assert.ok(sent <= 32 * MiB, `the relay wrote ${sent / MiB} MiB`);
      assert.ok(peak - base < 48 * 1024, `grew by ${peak - base} kB`);
    } finally {
      chat?.kill();
      await relay.close();
    }
  });

  test('the passphrase is gone from the environment at once; a passphrase file is the way for scripts', async () => {
    // A relay that never pairs: the terminal waits, and its environment can be read meanwhile.
    const relay = await hostileRelay(async (peer) => {
      await peer.gone;
    });
    const dir = person();
    try {
      const chat = startChat(dir, ['-relay', relay.url, 'room'], {
        input: 'ignore',
        encrypted: true,
        env: { QM_NEIGHBOUR: 'still here' },
      });
      await chat.next(is.status('waiting'));
      const environ = fs.readFileSync(`/proc/${chat.pid}/environ`).toString().split('\0');
      chat.kill();
      await chat.exit;
      assert.equal(environ.filter((v) => v.includes('terminal passphrase')).length, 0);
      assert.ok(!environ.some((v) => /^QUILLMAR_PASSPHRASE=./.test(v)));
      assert.ok(environ.includes('QM_NEIGHBOUR=still here'));

      // The identity just made, unlocked from a file while the environment holds a wrong one.
      const file = path.join(dir, 'passphrase');
      fs.writeFileSync(file, 'terminal passphrase\n', { mode: 0o600 });
      const withFile = startChat(dir, ['-relay', relay.url, '-passphrase-file', file, 'room'], {
        input: 'ignore',
        encrypted: true,
        env: { QUILLMAR_PASSPHRASE: 'not it at all' },
      });
      await withFile.next(is.status('waiting'));
      withFile.kill();
      await withFile.exit;
      fs.chmodSync(file, 0o644);
      const open = startChat(dir, ['-relay', relay.url, '-passphrase-file', file, 'room'], {
        input: 'ignore',
        encrypted: true,
      });
      assert.equal(await open.exit, 6);
      assert.match(
        open.stderr(),
        /passphrase file .* is open to other users \(mode 0644\); make it private with: chmod 600 /
      );
    } finally {
      await relay.close();
    }
  });
});
