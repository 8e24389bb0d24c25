// Runs the shipped reverse-proxy configurations on loopback: the files under
// deploy/ with only their ports and certificate paths replaced.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from '../lib/paths.mjs';
import { freePort, waitForPort } from '../browser/lib/harness.mjs';
import { installed } from '../lib/needs.mjs';

export const serverName = 'chat.example.org';

/** The Debian package of each proxy (scripts/bootstrap, SERVICE_PACKAGES). */
const proxyPackages = { nginx: 'nginx-light', caddy: 'caddy', haproxy: 'haproxy' };

/** @returns {string|false} what is missing to run this proxy (tests/lib/needs.mjs) */
export function proxyMissing(kind) {
  return installed(kind, proxyPackages[kind]);
}

/** A throwaway self-signed certificate for serverName and 127.0.0.1. */
export function makeCertificate(dir) {
  const cert = path.join(dir, 'fullchain.pem');
  const key = path.join(dir, 'privkey.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:P-256',
      '-nodes',
      '-days',
      '1',
      '-subj',
      `/CN=${serverName}`,
      '-addext',
      `subjectAltName=DNS:${serverName},IP:127.0.0.1`,
      '-keyout',
      key,
      '-out',
      cert,
    ],
    { stdio: 'ignore' }
  );
  const combined = path.join(dir, 'haproxy.pem');
  fs.writeFileSync(combined, fs.readFileSync(cert) + fs.readFileSync(key));
  return { cert, key, combined };
}

/**
 * Reads a deploy/ file and replaces the relay ports, the TLS port and the
 * certificate paths. relayPorts maps the port in the file to the test's port.
 */
export function template(file, { tlsPort, relayPorts, certs }) {
  let text = fs.readFileSync(path.join(repoRoot, 'deploy', file), 'utf8');
  for (const [from, to] of Object.entries(relayPorts)) {
    text = text.replaceAll(`127.0.0.1:${from}`, `127.0.0.1:${to}`);
  }
  text = text
    .replaceAll('/etc/ssl/quillmar/fullchain.pem', certs.cert)
    .replaceAll('/etc/ssl/quillmar/privkey.pem', certs.key)
    .replaceAll('/etc/ssl/quillmar/haproxy.pem', certs.combined)
    .replace(/listen 443 ssl;/g, `listen 127.0.0.1:${tlsPort} ssl;`)
    .replace(/listen \[::\]:443 ssl;/g, '')
    .replace(/bind :443 /g, `bind 127.0.0.1:${tlsPort} `)
    .replace(/:443 \{/g, `:${tlsPort} {`);
  return text;
}

/**
 * Starts one proxy with a templated deploy/ file.
 * kind: 'nginx' | 'caddy' | 'haproxy'; file: path under deploy/.
 * @returns {Promise<{url: string, wsUrl: string, port: number, stop: () => Promise<void>, log: () => string}>}
 */
export async function startProxy(kind, file, relayPorts, certs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `qm-${kind}-`));
  const tlsPort = await freePort();
  const conf = template(file, { tlsPort, relayPorts, certs });
  let cmd;
  let args;
  const env = { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir };
  if (kind === 'nginx') {
    fs.writeFileSync(path.join(dir, 'site.conf'), conf);
    fs.writeFileSync(
      path.join(dir, 'nginx.conf'),
      [
        'worker_processes 1;',
        'events { worker_connections 4096; }',
        'http {',
        `  include ${path.join(dir, 'site.conf')};`,
        '}',
        '',
      ].join('\n')
    );
    cmd = 'nginx';
    args = [
      '-p',
      dir,
      '-c',
      path.join(dir, 'nginx.conf'),
      '-g',
      `daemon off; pid ${dir}/nginx.pid; error_log stderr warn;`,
    ];
  } else if (kind === 'caddy') {
    fs.writeFileSync(path.join(dir, 'Caddyfile'), conf);
    cmd = 'caddy';
    args = ['run', '--config', path.join(dir, 'Caddyfile'), '--adapter', 'caddyfile'];
  } else {
    fs.writeFileSync(path.join(dir, 'haproxy.cfg'), conf);
    cmd = 'haproxy';
    args = ['-f', path.join(dir, 'haproxy.cfg'), '-db'];
  }
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => {
    output += d;
  });
  child.stderr.on('data', (d) => {
    output += d;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    await waitForPort(tlsPort, 10000, exited, kind);
  } catch (err) {
    child.kill('SIGKILL');
    throw new Error(`${err.message}\n${output}`);
  }
  return {
    port: tlsPort,
    url: `https://127.0.0.1:${tlsPort}`,
    wsUrl: `wss://127.0.0.1:${tlsPort}`,
    log: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
