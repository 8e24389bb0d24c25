// Runs quillmar-chat as a child process and reads its JSON events, for the terminal-peer tests.
import { spawn } from 'node:child_process';
import { before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { builtFile } from '../lib/needs.mjs';
import { nativeBuild } from '../lib/paths.mjs';
import { startRelay } from '../browser/lib/harness.mjs';

export const chatPath = process.env.QM_CHAT || path.join(nativeBuild, 'chat/quillmar-chat');

/** @returns {string|false} what is missing for a test that runs quillmar-chat (tests/lib/needs.mjs) */
export function chatMissing() {
  return builtFile(chatPath, 'quillmar-chat');
}

/** A fresh folder for one person's identity and pins. */
export function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qm-chat-home-'));
}

/**
 * For a describe block: a relay started before its tests and stopped after them, with
 * person(), a fresh home that is removed then too, and relayArgs(), the flags that point
 * quillmar-chat at that relay.
 * @returns {{person: () => string, relayArgs: () => string[]}}
 */
export function relayAndHomes() {
  let relay;
  const homes = [];
  before(async () => {
    relay = await startRelay();
  });
  after(async () => {
    await relay?.stop();
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });
  return {
    person() {
      const h = home();
      homes.push(h);
      return h;
    },
    relayArgs: () => ['-relay', `${relay.wsUrl}/ws`],
  };
}

/**
 * Starts quillmar-chat with -json (and args); its identity lives in dir,
 * unencrypted unless encrypted is set (each unlock costs 600000 PBKDF2 rounds).
 * Standard input is a pipe (scripted mode) unless input is given as 'ignore'.
 * command runs another executable the way its users run it (say, under
 * qemu-user or chrooted), with identity naming dir as that program sees it.
 * `exit` resolves with the exit status, or with the name of the signal that ended the process
 * ("SIGSEGV"), so that comparing it with a status also tells a crash from an exit; it resolves
 * once the output is closed too, so the events and standard error are complete by then.
 * @returns {{events: object[], next: (pred: (e: object) => boolean, ms?: number) => Promise<object>,
 *   write: (s: string) => void, end: () => void, exit: Promise<number|string>, stderr: () => string, kill: () => void,
 *   pid: number}}
 */
export function startChat(
  dir,
  args,
  {
    env = {},
    input = 'pipe',
    timeoutMs = 60000,
    encrypted = false,
    command = [chatPath],
    identity = path.join(dir, 'identity.json'),
  } = {}
) {
  const flags = ['-json', '-identity', identity, ...(encrypted ? [] : ['-no-passphrase'])];
  const child = spawn(command[0], [...command.slice(1), ...flags, ...args], {
    env: { ...process.env, QUILLMAR_PASSPHRASE: 'terminal passphrase', ...env },
    stdio: [input, 'pipe', 'pipe'],
  });
  const events = [];
  const waiters = [];
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => {
    out += d;
    for (let nl = out.indexOf('\n'); nl >= 0; nl = out.indexOf('\n')) {
      const line = out.slice(0, nl);
      out = out.slice(nl + 1);
      const e = JSON.parse(line);
      events.push(e);
      for (const w of [...waiters])
        if (w.pred(e)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(e);
        }
    }
  });
  child.stderr.on('data', (d) => {
    err += d;
  });
  // Never outlives a failed test by much.
  const killer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  // 'close', not 'exit': the process can be gone while its last output is still unread.
  const exit = new Promise((resolve) =>
    child.once('close', (code, signal) => {
      clearTimeout(killer);
      for (const w of waiters) w.reject(new Error(`quillmar-chat exited (${code ?? signal}) first; stderr:\n${err}`));
      resolve(code ?? signal);
    })
  );
  return {
    events,
    next(pred, ms = 20000) {
      const seen = events.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve, reject };
        waiters.push(w);
        setTimeout(() => {
          if (waiters.includes(w)) {
            waiters.splice(waiters.indexOf(w), 1);
            reject(new Error(`no such event within ${ms} ms; events: ${JSON.stringify(events)}; stderr:\n${err}`));
          }
        }, ms);
      });
    },
    write(s) {
      child.stdin.write(s);
    },
    end() {
      child.stdin.end();
    },
    exit,
    stderr: () => err,
    kill: () => child.kill('SIGKILL'),
    pid: child.pid,
  };
}

/** Predicates for next(). */
export const is = {
  status: (state) => (e) => e.event === 'status' && e.state === state,
  message: (direction, text) => (e) => e.event === 'message' && e.direction === direction && e.text === text,
  peer: () => (e) => e.event === 'peer',
  identity: () => (e) => e.event === 'identity',
};
