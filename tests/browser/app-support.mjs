// Helpers for the messenger page tests: a loopback server for the page sources, the fake core, and page drivers.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumPath, chromiumArgs, repoRoot, wasmBuild, artifactDir } from './lib/harness.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const webSrc = path.join(repoRoot, 'web/src');
export const fakeGlue = path.join(here, 'app-fake-glue.js');
export const realGlue = path.join(wasmBuild, 'core/glue.js');
export const realWasm = path.join(wasmBuild, 'core/main.wasm');

/** The smallest valid WebAssembly module (magic and version): enough for the fake core. */
export const emptyWasm = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);

/** The policy header the relay sends with every asset. */
export const relayPolicy = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; " +
  "connect-src 'self'; img-src 'self'; font-src 'self'; manifest-src 'self'; worker-src 'self'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/** @param {Buffer|string} data @returns {string} an SRI value */
export function sri(data) {
  return 'sha384-' + crypto.createHash('sha384').update(data).digest('base64');
}

/** True when the real core has been built. */
export function realCoreBuilt() {
  return fs.existsSync(realGlue) && fs.existsSync(realWasm);
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json',
};

/**
 * A page script with its @INCLUDE:path@ lines replaced by those files, as the asset build does.
 * @param {string} text
 * @returns {string}
 */
export function includeModules(text) {
  return text.replace(/@INCLUDE:([^@\s]+)@/g, (_, rel) => fs.readFileSync(vendorFiles[rel] || path.join(webSrc, rel), 'utf8'));
}

/** Third-party scripts the asset build takes from node_modules (tools/assemble.cc, VendorFiles). */
const vendorFiles = {
  'vendor/qrcode-generator.js': path.join(repoRoot, 'node_modules/qrcode-generator/dist/qrcode.js'),
};

/**
 * The page's files with every include and integrity placeholder filled in, as the asset build does.
 * @param {{glue?: string, wasm?: Buffer, wasmIntegrity?: string, bundleB64?: string}} opts
 *   bundleB64: put the page in bundle mode by defining KORVEX_WASM_B64 in an extra script, standing
 *   in for the offline bundle's inline assignment; the hosted-only parts go, as from the bundle.
 * @returns {Map<string, Buffer>} path (without leading slash) to content
 */
export function pageFiles(opts = {}) {
  const files = new Map();
  for (const name of fs.readdirSync(webSrc)) {
    const full = path.join(webSrc, name);
    if (!fs.statSync(full).isFile()) continue;
    files.set(name, name.endsWith('.js') ? Buffer.from(includeModules(fs.readFileSync(full, 'utf8'))) : fs.readFileSync(full));
  }
  // The page registers the service worker; an empty one keeps the tests free of its 404.
  if (!files.has('sw.js')) files.set('sw.js', Buffer.from('// empty worker for page tests\n'));
  files.set('glue.js', fs.readFileSync(opts.glue || fakeGlue));
  files.set('main.wasm', opts.wasm || emptyWasm);
  let html = files.get('app.html').toString('utf8');
  if (opts.bundleB64 !== undefined) {
    files.set('bundle-flag.js', Buffer.from(`window.KORVEX_WASM_B64=${JSON.stringify(opts.bundleB64)};`));
    html = html.replace('<script src="glue.js"', '<script src="bundle-flag.js"></script>\n<script src="glue.js"');
    // (From disk, the early request for main.wasm would be refused as cross-origin.)
    html = html.replace(/<!-- hosted-only -->[\s\S]*?<!-- \/hosted-only -->\n?/g, '');
  }
  html = html.replace(/@INTEGRITY:([^@]+)@/g, (_, rel) => {
    if (rel === 'main.wasm' && opts.wasmIntegrity) return opts.wasmIntegrity;
    const data = files.get(rel);
    if (!data) throw new Error(`no file for integrity placeholder ${rel}`);
    return sri(data);
  });
  files.set('app.html', Buffer.from(html));
  return files;
}

/**
 * Serves the page on a loopback address: /app and /app.html are the messenger page.
 * @param {object} [opts] pageFiles options plus `host` (default 127.0.0.1)
 * @returns {Promise<{url: string, port: number, files: Map<string, Buffer>, requests: string[], server: http.Server,
 *   close: () => Promise<void>}>} server: for a test that adds its own WebSocket endpoint
 */
export async function startAppServer(opts = {}) {
  const files = pageFiles(opts);
  const requests = [];
  const server = http.createServer((req, res) => {
    let rel = new URL(req.url, 'http://x').pathname.replace(/^\//, '');
    requests.push(rel);
    if (rel === 'app') rel = 'app.html';
    const data = files.get(rel);
    if (!data) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(rel)] || 'application/octet-stream',
      'Content-Security-Policy': relayPolicy,
      'Cache-Control': 'no-cache',
    });
    res.end(data);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    url: `http://${opts.host || '127.0.0.1'}:${port}`,
    files,
    requests,
    server,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

/**
 * Writes the page, its sources and the real core into a directory the relay can serve with -dir.
 * @returns {string} the directory (removed by the caller)
 */
export function writeAssetDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-app-assets-'));
  const files = pageFiles({ glue: realGlue, wasm: fs.readFileSync(realWasm) });
  for (const [name, data] of files) fs.writeFileSync(path.join(dir, name), data);
  return dir;
}

/**
 * Launches Chromium with the project's flags (plus extra ones).
 * @param {string[]} [extraArgs]
 */
export async function launch(extraArgs = []) {
  return chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs, ...extraArgs] });
}

/**
 * Opens the page in a fresh context and collects console errors and page errors.
 * @param {import('playwright-core').Browser} browser
 * @param {string} url
 * @param {object} [contextOptions]
 */
export async function openPage(browser, url, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const problems = [];
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
    if (m.type() === 'warning') warnings.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  return { context, page, problems, warnings };
}

/** Waits for the unlock screen that follows the core's "ready". */
export async function waitForUnlockScreen(page) {
  await page.waitForFunction(() => document.getElementById('unlock-title').textContent !== 'Unlock your identity');
}

/**
 * Sets up (or migrates) with a passphrase and waits for the lobby (or the chat that followed it).
 * @param {import('playwright-core').Page} page
 * @param {string} pass
 */
export async function setUp(page, pass) {
  await waitForUnlockScreen(page);
  await page.fill('#pass', pass);
  await page.fill('#pass2', pass);
  await page.click('#unlock-btn');
  await waitEntered(page);
}

/** Unlocks an existing vault and waits for the lobby (or the chat that followed it). */
export async function unlock(page, pass) {
  await waitForUnlockScreen(page);
  await page.fill('#pass', pass);
  await page.click('#unlock-btn');
  await waitEntered(page);
}

/**
 * Waits until the page has left the unlock view for the lobby. A person who opens a link while
 * the peer waits may be secured within a frame or two, so the chat counts too: the lobby it
 * passed through can be gone before a poll sees it.
 */
async function waitEntered(page) {
  await page.waitForSelector('#unlock[hidden]', { state: 'attached' });
  await page.waitForSelector('#lobby:not([hidden]), #chat:not([hidden])');
}

/** Text and kind of a status line. */
export async function status(page, id) {
  return page.$eval(`#${id}`, (e) => ({ text: e.textContent, kind: e.dataset.kind || '' }));
}

/** The fake core's recorded calls. */
export async function calls(page) {
  return page.evaluate(() => window.__fake.calls.slice());
}

/** Every bubble as [kind, text]. */
export async function bubbles(page) {
  return page.$$eval('#messages .bubble', (els) => els.map((e) => [e.dataset.kind, e.textContent]));
}

/** Which of the three views are visible. */
export async function visibleViews(page) {
  return page.evaluate(() => ['unlock', 'lobby', 'chat'].filter((id) => !document.getElementById(id).hidden));
}

export const viewports = {
  desktop: { width: 1280, height: 860 },
  phone: { width: 390, height: 844 },
};

/**
 * Saves the page at desktop and phone widths under test-artifacts/app/.
 * @param {import('playwright-core').Page} page
 * @param {string} name
 */
export async function screenshots(page, name) {
  const dir = artifactDir('app');
  const before = page.viewportSize();
  for (const [label, size] of Object.entries(viewports)) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(dir, `${name}-${label}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

/**
 * Decrypts a vault record in Node with an independent implementation of the record format.
 * @param {{salt: string, iv: string, ct: string}} record
 * @param {string} pass
 * @returns {Promise<Buffer>}
 */
export async function decryptVault(record, pass) {
  const subtle = crypto.webcrypto.subtle;
  const base = await subtle.importKey('raw', Buffer.from(pass, 'utf8'), 'PBKDF2', false, ['deriveKey']);
  const key = await subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt: Buffer.from(record.salt, 'base64'), iterations: 600000 },
    base, { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
  const plain = await subtle.decrypt({ name: 'AES-GCM', iv: Buffer.from(record.iv, 'base64') }, key,
    Buffer.from(record.ct, 'base64'));
  return Buffer.from(plain);
}

/**
 * Encrypts bytes into a vault record in Node (for fixtures the page must read).
 * @param {Buffer} secret
 * @param {string} pass
 */
export async function encryptVault(secret, pass) {
  const subtle = crypto.webcrypto.subtle;
  const salt = crypto.randomBytes(16);
  const iv = crypto.randomBytes(12);
  const base = await subtle.importKey('raw', Buffer.from(pass, 'utf8'), 'PBKDF2', false, ['deriveKey']);
  const key = await subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600000 },
    base, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const ct = Buffer.from(await subtle.encrypt({ name: 'AES-GCM', iv }, key, secret));
  return { v: 2, iter: 600000, salt: salt.toString('base64'), iv: iv.toString('base64'), ct: ct.toString('base64') };
}
