#!/usr/bin/env node
// What a person waits for, measured: page load to the core's "ready", "connecting" to "secured", and the handshake compute.
//
// Real Chromium (playwright-core, Debian's chromium) against the real release relay on loopback.
// Nothing here is a test: it prints medians, minima and maxima over several rounds.
//
//   node tools/perf/measure.mjs [--rounds N] [--think MS] [--only load|connect|compute]
//                               [--relay PATH] [--dir ASSETS] [--json FILE] [--smoke]
//
// Each round starts two fresh browser profiles (a person each): P1 lets the page install its
// service worker, P2 blocks service workers. Both load the messenger ("cold": empty profile),
// set up a vault, and P2 opens P1's link: that is the "cold" join. Then both close the page, wait
// for the browser's idle work (code cache, service worker install) and load it again ("warm":
// P2 from the HTTP cache alone, P1 as the installed app through its service worker), unlock and
// join once more in a new room: the "warm" join.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  chromiumPath,
  chromiumArgs,
  freePort,
  relayPath,
  nativeBuild,
  wasmBuild,
  assetDir,
  waitForPort,
} from '../../tests/browser/lib/harness.mjs';

const USAGE = `usage: node tools/perf/measure.mjs [options]
  --rounds N       rounds of every browser measurement (default 5)
  --think MS       pause between the unlock screen and typing the passphrase (default 0)
  --only WHAT      load, connect or compute (default: all three)
  --relay PATH     relay executable (default build/release/relay/quillmar-relay)
  --dir DIR        asset tree the relay serves (default web/static; "embedded" for its own copy)
  --json FILE      also write every sample as JSON
  --smoke          one quick round, for checking that the script still works`;

// Where the warm visit waits for the browser's idle work: the service worker's install and
// activation, and V8 writing its WebAssembly code cache (it waits for a quiet spell first).
const IDLE_BEFORE_WARM_MS = 3000;
// Two people load the page on two devices; here both browsers share two CPUs. Before one person's
// measured load, the other's page is let finish its own start-up work (the handshake warm-up, the
// vault's key derivation), and then this much longer.
const OTHER_QUIET_MS = 500;
const WARM_UP_MARK = 'korvex:idle:qmWarmHandshake';
const STEP_TIMEOUT_MS = 30000;
const PASSPHRASE = 'measure passphrase';

function parseArgs(argv) {
  const opts = { rounds: 5, think: 0, only: '', relay: relayPath, dir: assetDir, json: '', smoke: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--rounds':
        opts.rounds = Number(next());
        break;
      case '--think':
        opts.think = Number(next());
        break;
      case '--only':
        opts.only = next();
        break;
      case '--relay':
        opts.relay = next();
        break;
      case '--dir':
        opts.dir = next();
        break;
      case '--json':
        opts.json = next();
        break;
      case '--smoke':
        opts.smoke = true;
        opts.rounds = 1;
        break;
      case '-h':
      case '--help':
        console.log(USAGE);
        process.exit(0);
        break;
      default:
        throw new Error(`unknown option ${a}\n${USAGE}`);
    }
  }
  if (!Number.isInteger(opts.rounds) || opts.rounds < 1 || opts.rounds > 50) throw new Error('--rounds: 1 to 50');
  if (!Number.isFinite(opts.think) || opts.think < 0 || opts.think > 60000) throw new Error('--think: 0 to 60000');
  if (opts.only && !['load', 'connect', 'compute'].includes(opts.only))
    throw new Error('--only: load, connect or compute');
  return opts;
}

// ---- figures -------------------------------------------------------------------------------

/** Samples by metric name, in the order the metrics first appear. */
class Samples {
  constructor() {
    this.map = new Map();
  }
  add(name, value) {
    if (!Number.isFinite(value)) return;
    if (!this.map.has(name)) this.map.set(name, []);
    this.map.get(name).push(value);
  }
  toJSON() {
    return Object.fromEntries(this.map);
  }
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function fmt(x) {
  return x >= 100 ? x.toFixed(0) : x.toFixed(1);
}

function printTable(title, samples, unit = 'ms') {
  console.log(`\n${title}`);
  const width = Math.max(...[...samples.map.keys()].map((k) => k.length), 10);
  console.log(`  ${'metric'.padEnd(width)}  ${'median'.padStart(8)}  ${'min'.padStart(8)}  ${'max'.padStart(8)}  n`);
  for (const [name, xs] of samples.map) {
    console.log(
      `  ${name.padEnd(width)}  ${fmt(median(xs)).padStart(8)}  ${fmt(Math.min(...xs)).padStart(8)}  ` +
        `${fmt(Math.max(...xs)).padStart(8)}  ${xs.length}   ${unit}`
    );
  }
}

// ---- the browser side ----------------------------------------------------------------------

/**
 * Runs in every page before its own scripts: records the time of each core event (performance.now(),
 * from the page's navigation start) by wrapping whatever korvexEmit the page installs. The page is
 * not changed; the wrapper only looks.
 */
function recordCoreEvents() {
  const events = [];
  window.__qmEvents = events;
  let inner;
  const wrapped = function (...args) {
    const [name, a] = args;
    const label = name === 'status' ? `status:${a}` : String(name);
    if (name !== 'message') events.push([label, performance.now(), performance.timeOrigin + performance.now()]);
    return inner.apply(this, args);
  };
  Object.defineProperty(window, 'korvexEmit', {
    configurable: true,
    get() {
      return inner && wrapped;
    },
    set(fn) {
      inner = fn;
    },
  });
}

/** One person: a browser with a profile of its own that lives for one round. */
class Person {
  static async start(name, { serviceWorkers }) {
    const p = new Person();
    p.name = name;
    p.profile = fs.mkdtempSync(path.join(os.tmpdir(), `qm-perf-${name}-`));
    const launchOpts = {
      executablePath: chromiumPath,
      args: chromiumArgs,
      serviceWorkers: serviceWorkers ? 'allow' : 'block',
    };
    p.context = await chromium.launchPersistentContext(p.profile, launchOpts);
    await p.context.addInitScript(recordCoreEvents);
    return p;
  }

  /** Opens url in a new tab and waits for the core's "ready"; returns the page and its load figures. */
  async open(url) {
    for (const old of this.context.pages()) await old.close();
    const page = await this.context.newPage();
    this.page = page;
    await page.goto(url);
    await page.waitForFunction(() => (window.__qmEvents || []).some((e) => e[0] === 'ready'), null, {
      timeout: STEP_TIMEOUT_MS,
    });
    return page.evaluate(() => {
      const marks = Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime]));
      const res = Object.fromEntries(
        performance
          .getEntriesByType('resource')
          .map((r) => [r.name.replace(/^.*\//, ''), { start: r.startTime, end: r.responseEnd }])
      );
      const nav = performance.getEntriesByType('navigation')[0];
      return {
        ready: window.__qmEvents.find((e) => e[0] === 'ready')[1],
        domContentLoaded: nav ? nav.domContentLoadedEventEnd : NaN,
        htmlEnd: nav ? nav.responseEnd : NaN,
        wasm: res['main.wasm'] || null,
        marks,
        controlled: navigator.serviceWorker ? navigator.serviceWorker.controller !== null : false,
      };
    });
  }

  /** Fills the unlock form (setup or unlock) and waits until the identity is unlocked. */
  async unlock(thinkMs) {
    const page = this.page;
    await page.waitForFunction(() => document.getElementById('unlock-title').textContent !== 'Unlock your identity');
    if (thinkMs > 0) await page.waitForTimeout(thinkMs);
    await page.fill('#pass', PASSPHRASE);
    if (await page.isVisible('#pass2')) await page.fill('#pass2', PASSPHRASE);
    await page.click('#unlock-btn');
    // The unlock view goes; a fast join may already have replaced the lobby with the chat.
    await page.waitForSelector('#unlock[hidden]', { state: 'attached', timeout: STEP_TIMEOUT_MS });
  }

  /**
   * Waits until this person's page has done its start-up work, so that it does not take CPU from
   * the other person's measured load (on two devices it would not).
   */
  async quiet() {
    await this.page
      .waitForFunction((mark) => performance.getEntriesByName(mark).length > 0, WARM_UP_MARK, {
        timeout: STEP_TIMEOUT_MS,
      })
      .catch(() => {});
    await this.page.waitForTimeout(OTHER_QUIET_MS);
  }

  async waitEvent(label, after = 0) {
    await this.page.waitForFunction(
      ([l, t]) => window.__qmEvents.some((e) => e[0] === l && e[2] >= t),
      [label, after],
      { timeout: STEP_TIMEOUT_MS }
    );
  }

  /** Core events since `after` (epoch ms), as [label, epoch ms]. */
  async eventsSince(after) {
    return (await this.page.evaluate(() => window.__qmEvents.slice()))
      .filter((e) => e[2] >= after)
      .map((e) => [e[0], e[2]]);
  }

  shareUrl() {
    return this.page.inputValue('#share-url');
  }

  async close() {
    await this.context.close().catch(() => {});
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

/** The first time of an event label in a list of [label, time]. */
function at(events, label) {
  const e = events.find((x) => x[0] === label);
  return e ? e[1] : NaN;
}

/**
 * Records one join: `joiner` opens `inviter`'s room; both were already unlocked or unlock now.
 * Times are on the pages' shared epoch clock.
 */
function recordJoin(samples, prefix, inviterEvents, joinerEvents) {
  const connecting = at(joinerEvents, 'status:connecting');
  const waiting = at(joinerEvents, 'status:waiting');
  const paired = at(joinerEvents, 'status:paired');
  const secured = at(joinerEvents, 'status:secured');
  const invPaired = at(inviterEvents, 'status:paired');
  const invSecured = at(inviterEvents, 'status:secured');
  samples.add(`${prefix} joiner connecting -> secured`, secured - connecting);
  samples.add(`${prefix}   connecting -> waiting (socket open)`, waiting - connecting);
  samples.add(`${prefix}   waiting -> paired (relay hand-off)`, paired - waiting);
  samples.add(`${prefix}   paired -> secured (handshake)`, secured - paired);
  samples.add(`${prefix} inviter paired -> secured`, invSecured - invPaired);
  samples.add(`${prefix} joiner connecting -> inviter paired`, invPaired - connecting);
  samples.add(`${prefix} both secured (from joiner connecting)`, Math.max(secured, invSecured) - connecting);
}

function recordLoad(samples, label, fig) {
  samples.add(`${label} ready`, fig.ready);
  samples.add(`${label}   page HTML received`, fig.htmlEnd);
  samples.add(`${label}   scripts run (DOMContentLoaded)`, fig.domContentLoaded);
  if (fig.wasm) {
    samples.add(`${label}   main.wasm requested`, fig.wasm.start);
    samples.add(`${label}   main.wasm received`, fig.wasm.end);
  }
  for (const [mark, name] of [
    ['korvex:core-fetch', 'core fetch starts'],
    ['korvex:core-instantiated', 'instantiated'],
    ['korvex:main', 'main runs'],
  ]) {
    if (mark in fig.marks) samples.add(`${label}   ${name}`, fig.marks[mark]);
  }
}

async function browserRound(opts, relay, samples) {
  const p1 = await Person.start('p1', { serviceWorkers: true });
  let p2 = null;
  try {
    // Cold: both profiles are empty. P2's browser starts after P1's load, as it would elsewhere.
    const cold1 = await p1.open(`${relay.url}/app`);
    recordLoad(samples.load, 'cold', cold1);
    p2 = await Person.start('p2', { serviceWorkers: false });
    await p1.unlock(opts.think);
    await p1.waitEvent('status:waiting');
    const link = await p1.shareUrl();
    await p1.quiet();
    const t0 = Date.now() - 1;
    const cold2 = await p2.open(link);
    recordLoad(samples.load, 'cold', cold2);
    await p2.unlock(opts.think);
    await p2.waitEvent('status:secured', t0);
    await p1.waitEvent('status:secured', t0);
    recordJoin(samples.connect, 'cold', await p1.eventsSince(t0), await p2.eventsSince(t0));

    // Warm: the same profiles a little later; P1 is under its service worker (the installed app),
    // P2 has only the HTTP cache.
    await p1.page.close();
    await p2.page.close();
    await new Promise((r) => setTimeout(r, IDLE_BEFORE_WARM_MS));
    const warm1 = await p1.open(`${relay.url}/app`);
    recordLoad(samples.load, warm1.controlled ? 'installed app' : 'installed app (NOT controlled)', warm1);
    await p1.unlock(opts.think);
    await p1.waitEvent('status:waiting');
    const link2 = await p1.shareUrl();
    await p1.quiet();
    const t1 = Date.now() - 1;
    const warm2 = await p2.open(link2);
    recordLoad(samples.load, 'warm second visit', warm2);
    await p2.unlock(opts.think);
    await p2.waitEvent('status:secured', t1);
    await p1.waitEvent('status:secured', t1);
    recordJoin(samples.connect, 'warm', await p1.eventsSince(t1), await p2.eventsSince(t1));
  } finally {
    await p1.close();
    if (p2) await p2.close();
  }
}

// ---- compute -------------------------------------------------------------------------------

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

/** The handshake, both sides on one thread: native (Google Benchmark) and WebAssembly under Node. */
function computeRounds(opts, samples) {
  const native = path.join(nativeBuild, 'securechannel/securechannel_bench');
  const wasm = path.join(wasmBuild, 'securechannel/securechannel_wasm_bench.js');
  const reps = opts.smoke ? 1 : opts.rounds;
  for (let i = 0; i < reps; i++) {
    if (fs.existsSync(native)) {
      const out = run(native, [
        '--benchmark_filter=BM_Handshake',
        '--benchmark_format=json',
        `--benchmark_min_time=${opts.smoke ? '0.05' : '0.5'}`,
      ]);
      const b = JSON.parse(out).benchmarks.find((x) => x.name.startsWith('BM_Handshake'));
      samples.add('handshake native', b.real_time);
    }
    if (fs.existsSync(wasm)) {
      const out = run(process.execPath, [wasm, opts.smoke ? '5' : '40']);
      const m = /handshake \(client\+server, one thread\): ([\d.]+) ms/.exec(out);
      if (m) samples.add('handshake WebAssembly (Node)', Number(m[1]));
    }
  }
  const n = samples.map.get('handshake native');
  const w = samples.map.get('handshake WebAssembly (Node)');
  if (n && w) samples.add('ratio WebAssembly / native (x)', median(w) / median(n));
  if (!n) console.log(`(no ${native}: build the release target securechannel_bench)`);
  if (!w) console.log(`(no ${wasm}: build the wasm target securechannel_wasm_bench)`);
}

/** The CPUs this process may run on (taskset -c N node ... pins the relay and Chromium too). */
function affinity() {
  const r = spawnSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' });
  const m = /: (.*)$/m.exec(r.stdout || '');
  return m ? m[1].trim() : 'unknown';
}

// ---- main ----------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const samples = { load: new Samples(), connect: new Samples(), compute: new Samples() };
  const want = (what) => !opts.only || opts.only === what;
  console.log(
    `quillmar perf: ${opts.rounds} round(s), ${os.cpus().length} CPUs, load average ` +
      `${os
        .loadavg()
        .map((x) => x.toFixed(2))
        .join(' ')}, affinity ${affinity()}`
  );

  if (want('load') || want('connect')) {
    if (!fs.existsSync(opts.relay))
      throw new Error(`no relay at ${opts.relay}: build it (cmake --build build/release)`);
    const dir = opts.dir === 'embedded' ? undefined : opts.dir;
    if (dir && !fs.existsSync(path.join(dir, 'main.wasm'))) throw new Error(`no main.wasm in ${dir}: make assets`);
    const relay = await startRelayPinned(opts, dir);
    try {
      for (let i = 0; i < opts.rounds; i++) {
        process.stdout.write(`round ${i + 1}/${opts.rounds}\r`);
        await browserRound(opts, relay, samples);
      }
    } finally {
      await relay.stop();
    }
    printTable('Page load to the core\'s "ready" (from navigation start)', samples.load);
    printTable('"connecting" to "secured" (joiner opens the inviter\'s link)', samples.connect);
  }
  if (want('compute')) {
    computeRounds(opts, samples.compute);
    printTable('Handshake compute, client and server on one thread', samples.compute, '');
  }
  console.log(
    `\nload average after: ${os
      .loadavg()
      .map((x) => x.toFixed(2))
      .join(' ')}`
  );
  if (opts.json) fs.writeFileSync(opts.json, JSON.stringify({ opts, samples }, null, 2));
}

/** Starts the relay on a free loopback port and waits until it listens. */
async function startRelayPinned(opts, dir) {
  const port = await freePort();
  const args = [`-addr=127.0.0.1:${port}`];
  if (dir) args.push(`-dir=${dir}`);
  const child = spawn(opts.relay, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitForPort(port, 10000, exited, 'the relay');
  return {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
