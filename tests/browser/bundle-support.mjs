// Helpers for the bundle, service-worker and landing tests: assembling a tree and serving it like a
// relay, under the relay's own policy (lib/sources.mjs).
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { nativeBuild, repoRoot } from './lib/harness.mjs';
import { builtFile } from '../lib/needs.mjs';
import { relayPolicy } from './lib/sources.mjs';

export const assemblerPath = process.env.QM_ASSEMBLER || path.join(nativeBuild, 'tools/quillmar-assemble');
export const webSrc = path.join(repoRoot, 'web/src');

/** The landing page's download rows, in order: the file each one links to under dl/. */
export const downloadRows = [
  'quillmar-relay_linux_amd64',
  'quillmar-relay_linux_arm64',
  'quillmar-relay_darwin_arm64',
  'quillmar-relay_darwin_amd64',
  'quillmar-relay_windows_amd64.exe',
];

/** Every entry of the served tree, as the relay embeds it. */
export const treeEntries = [
  'index.html',
  'landing.css',
  'landing.js',
  'app.html',
  'app.js',
  'style.css',
  'glue.js',
  'main.wasm',
  'sw.js',
  'manifest.webmanifest',
  'icon-192.png',
  'icon-512.png',
  'icon-maskable-512.png',
  'apple-touch-icon.png',
  'quillmar_logo.png',
  'quillmar_mark.png',
  'noise.svg',
  'fonts/archivo-latin-var.woff2',
  'fonts/ibm-plex-mono-latin-400.woff2',
  'fonts/ibm-plex-mono-latin-500.woff2',
  'fonts/ibm-plex-mono-latin-600.woff2',
  'fonts/ARCHIVO-OFL.txt',
  'fonts/IBM-PLEX-MONO-OFL.txt',
  'docs/PROTOCOL.md',
  'docs/DESIGN.md',
  'docs/SECURITY-ANALYSIS.md',
  'docs/ROADMAP.md',
  'docs/CHAT-CONTROL.md',
  'quillmar.html',
  'quillmar.html.sha256',
].sort();

/** @returns {string|false} what is missing for a test that assembles a tree (tests/lib/needs.mjs) */
export function assemblerMissing() {
  return builtFile(assemblerPath, 'quillmar-assemble');
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qm-${name}-`));
}

export function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

export function hashSource(text) {
  return `'sha384-${crypto.createHash('sha384').update(text, 'utf8').digest('base64')}'`;
}

/**
 * Runs the assembler on the real page sources with the given core files.
 * @param {{glue: Buffer|string, wasm: Buffer}} core
 * @returns {string} the written tree
 */
export function assemble(core, out = path.join(tempDir('tree'), 'static')) {
  const wasmDir = tempDir('core');
  fs.writeFileSync(path.join(wasmDir, 'glue.js'), core.glue);
  fs.writeFileSync(path.join(wasmDir, 'main.wasm'), core.wasm);
  const r = spawnSync(
    assemblerPath,
    [
      '--src',
      webSrc,
      '--wasm',
      wasmDir,
      '--fonts',
      path.join(repoRoot, 'node_modules'),
      '--docs',
      path.join(repoRoot, 'docs'),
      '--out',
      out,
    ],
    { encoding: 'utf8' }
  );
  fs.rmSync(wasmDir, { recursive: true, force: true });
  if (r.status !== 0) throw new Error(`quillmar-assemble failed (${r.status}): ${r.stderr}`);
  return out;
}

/** Paths of all files under dir, relative and sorted. */
export function listTree(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else out.push(path.relative(dir, full).split(path.sep).join('/'));
    }
  };
  walk(dir);
  return out.sort();
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.webmanifest': 'application/manifest+json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.md': 'text/plain; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.sha256': 'text/plain; charset=utf-8',
};

/**
 * Serves a tree the way the relay does for these tests: the policy header on
 * every reply, "/" as index.html, "/app" as app.html, the plain 404. Tests
 * can replace any reply, see every request, and take the site down.
 * @param {string|Map<string, Buffer>} root a folder or a map of files
 * @param {{headers?: object, policy?: boolean}} extra more headers; policy false leaves the policy header out
 */
export async function startSite(root, extra = {}) {
  const requests = [];
  const overrides = new Map();
  const files = typeof root === 'string' ? null : root;
  const server = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\//, '');
    requests.push({ method: req.method, path: `/${rel}` });
    if (rel === '') rel = 'index.html';
    if (rel === 'app') rel = 'app.html';
    const headers = {
      ...(extra.policy === false ? {} : { 'Content-Security-Policy': relayPolicy }),
      ...(extra.headers || {}),
    };
    if (overrides.has(rel)) {
      const o = overrides.get(rel);
      res.writeHead(o.status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(o.body);
      return;
    }
    let data = files ? files.get(rel) : undefined;
    if (!files && !rel.split('/').includes('..')) {
      const full = path.join(root, rel);
      if (fs.existsSync(full) && fs.statSync(full).isFile()) data = fs.readFileSync(full);
    }
    if (data === undefined) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': types[path.extname(rel)] || 'application/octet-stream' });
    res.end(req.method === 'HEAD' ? undefined : data);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  let closed = false;
  const close = () =>
    new Promise((resolve) => {
      if (closed) {
        resolve();
        return;
      }
      closed = true;
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    /** Answers path (relative, no leading "/") with this status and body until cleared. */
    override(rel, status, body = '') {
      overrides.set(rel, { status, body });
    },
    clear(rel) {
      overrides.delete(rel);
    },
    /** Takes the site off the network: further connections are refused. */
    down: close,
    close,
  };
}
