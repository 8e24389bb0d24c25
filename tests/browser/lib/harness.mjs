// Shared helpers for the browser tests: Debian's Chromium driven by
// playwright-core, loopback static servers, and the relay started on a free port.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { nativeBuild, wasmBuild, assetDir, repoRoot } from '../../lib/paths.mjs';
import { builtFile, gate } from '../../lib/needs.mjs';

export { nativeBuild, wasmBuild, assetDir, repoRoot };

export const chromiumPath = process.env.QM_CHROMIUM || '/usr/bin/chromium';

// Without the background-networking flags Chromium keeps trying to reach the
// outside, which this closed network refuses many times a second.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Launches headless Chromium with the project's flags (plus extra ones). Playwright gives every
 * launch a fresh, empty profile of its own (and every browser context a fresh storage), and
 * removes it on close.
 * @param {string[]} [extraArgs]
 * @returns {Promise<import('playwright-core').Browser>}
 */
export function launch(extraArgs = []) {
  return chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs, ...extraArgs] });
}

/** Launches headless Chromium; the browser and its close. */
export async function launchBrowser() {
  const browser = await launch();
  return { browser, close: () => browser.close() };
}

/** Asks the kernel for a free loopback port. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/**
 * Serves files from `root` on 127.0.0.1 (for pages that do not need the relay).
 * `headers` are added to every response (a test page's policy, for example).
 * @returns {Promise<{url: string, close: () => Promise<void>}>}
 */
export async function serveDirectory(root, headers = {}) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, path.normalize(rel).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(path.resolve(root)) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
      ...headers,
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    // Open keep-alive connections would hold close() until the browser lets them go.
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export const relayPath = process.env.QM_RELAY || path.join(nativeBuild, 'relay/quillmar-relay');

/** @returns {string|false} what is missing for a test that starts the relay (tests/lib/needs.mjs) */
export function relayMissing() {
  return builtFile(relayPath, 'quillmar-relay');
}

/**
 * True when the relay executable has been built. Under make test a missing relay is no reason to
 * skip: this throws, naming it (tests/lib/needs.mjs).
 */
export function relayBuilt() {
  return !gate(relayMissing());
}

/**
 * Starts quillmar-relay on a free loopback port and waits until it listens.
 * opts.port: a relay restarted on the port of one that stopped; opts.nofile: the process's
 * descriptor limit; opts.cwd: its working folder.
 * @param {{dir?: string, args?: string[], env?: object, port?: number, nofile?: number, cwd?: string}} [opts]
 * @returns {Promise<{url: string, wsUrl: string, port: number, pid: number, log: () => string,
 *   stop: () => Promise<void>}>}
 */
export async function startRelay(opts = {}) {
  const port = opts.port || (await freePort());
  const args = [`-addr=127.0.0.1:${port}`];
  if (opts.dir) args.push(`-dir=${opts.dir}`);
  args.push(...(opts.args || []));
  const options = {
    env: { ...process.env, ...(opts.env || {}) },
    stdio: ['ignore', 'ignore', 'pipe'],
    cwd: opts.cwd,
  };
  // The shell lowers the limit and then becomes the relay (same pid).
  const child = opts.nofile
    ? spawn('sh', ['-c', `ulimit -n ${Number(opts.nofile)} && exec "$0" "$@"`, relayPath, ...args], options)
    : spawn(relayPath, args, options);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitForPort(port, 10000, exited);
  return {
    port,
    pid: child.pid,
    url: `http://127.0.0.1:${port}`,
    wsUrl: `ws://127.0.0.1:${port}`,
    log: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        // A relay that does not end on SIGTERM is killed: a test's clean-up never waits unbounded.
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

/**
 * Resolves once something accepts connections on the loopback port; fails at once when the
 * process that should listen has exited (exited: a promise of its exit), or after timeoutMs.
 * @param {number} port
 * @param {number} timeoutMs
 * @param {Promise<unknown>} exited
 * @param {string} [what] names the process in the error
 */
export async function waitForPort(port, timeoutMs, exited, what = 'relay') {
  const deadline = Date.now() + timeoutMs;
  let gone = false;
  exited.then(() => {
    gone = true;
  });
  while (Date.now() < deadline) {
    if (gone) throw new Error(`${what} exited during start-up`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${port} within ${timeoutMs} ms`);
}

/** Directory for screenshots and other artifacts a person may want to look at. */
export function artifactDir(...parts) {
  const dir = path.join(repoRoot, 'test-artifacts', ...parts);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
