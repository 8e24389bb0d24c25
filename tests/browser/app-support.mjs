// Helpers for the messenger page tests: a loopback server for the page sources, the scripted core
// (app-fake-glue.js) and what it recorded, screenshots, and vault records made in Node. What a
// person does on the page is in lib/page.mjs.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { repoRoot, wasmBuild, artifactDir, launch, startRelay } from './lib/harness.mjs';
import { relayPolicy } from './lib/sources.mjs';
import { builtFile } from '../lib/needs.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const webSrc = path.join(repoRoot, 'web/src');
export const fakeGlue = path.join(here, 'app-fake-glue.js');
export const realGlue = path.join(wasmBuild, 'core/glue.js');
export const realWasm = path.join(wasmBuild, 'core/main.wasm');

/** The smallest valid WebAssembly module (magic and version): enough for the fake core. */
export const emptyWasm = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);

/** @param {Buffer|string} data @returns {string} an SRI value */
export function sri(data) {
  return `sha384-${crypto.createHash('sha384').update(data).digest('base64')}`;
}

/** @returns {string|false} what is missing for a test of the real core (tests/lib/needs.mjs) */
export function coreMissing() {
  return builtFile(realGlue, 'the core glue') || builtFile(realWasm, 'the core module');
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.webmanifest': 'application/manifest+json',
};

/**
 * A page script with its @INCLUDE:path@ lines replaced by those files, as the asset build does.
 * @param {string} text
 * @returns {string}
 */
export function includeModules(text) {
  return text.replace(/@INCLUDE:([^@\s]+)@/g, (_, rel) =>
    fs.readFileSync(vendorFiles[rel] || path.join(webSrc, rel), 'utf8')
  );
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
    files.set(
      name,
      name.endsWith('.js') ? Buffer.from(includeModules(fs.readFileSync(full, 'utf8'))) : fs.readFileSync(full)
    );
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
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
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
 * The real relay serving writeAssetDir()'s folder, and Chromium (for a suite's before hook).
 * @returns {Promise<{assets: string, relay: object, browser: import('playwright-core').Browser}>}
 */
export async function startRelayAndBrowser() {
  const started = { assets: writeAssetDir() };
  try {
    started.relay = await startRelay({ dir: started.assets });
    started.browser = await launch();
  } catch (e) {
    await stopRelayAndBrowser(started);
    throw e;
  }
  return started;
}

/** Ends what startRelayAndBrowser started, the browser first (tests/browser/README.md); any may be missing. */
export async function stopRelayAndBrowser({ assets, relay, browser }) {
  await browser?.close();
  await relay?.stop();
  if (assets) fs.rmSync(assets, { recursive: true, force: true });
}

/** The scripted core's recorded calls. */
export async function calls(page) {
  return page.evaluate(() => window.__fake.calls.slice());
}

/** @returns {Promise<string[][]>} the korvexConnect calls the scripted core recorded */
export async function connects(page) {
  return (await calls(page)).filter((c) => c[0] === 'korvexConnect');
}

/** Lets a pending fragment-change event run first: a page timer started after the change fires after it. */
export function settle(page) {
  return page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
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
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt']
  );
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: Buffer.from(record.iv, 'base64') },
    key,
    Buffer.from(record.ct, 'base64')
  );
  return Buffer.from(plain);
}

/**
 * Encrypts bytes into a vault record in Node (for fixtures the page must read).
 * @param {Buffer} secret
 * @param {string} pass
 * @param {number} [iterations] PBKDF2 iterations, written to the record as its count
 */
export async function encryptVault(secret, pass, iterations = 600000) {
  const subtle = crypto.webcrypto.subtle;
  const salt = crypto.randomBytes(16);
  const iv = crypto.randomBytes(12);
  const base = await subtle.importKey('raw', Buffer.from(pass, 'utf8'), 'PBKDF2', false, ['deriveKey']);
  const key = await subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt']
  );
  const ct = Buffer.from(await subtle.encrypt({ name: 'AES-GCM', iv }, key, secret));
  return {
    v: 2,
    iter: iterations,
    salt: salt.toString('base64'),
    iv: iv.toString('base64'),
    ct: ct.toString('base64'),
  };
}
