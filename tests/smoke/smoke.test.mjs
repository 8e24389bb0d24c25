// The WebAssembly build of the Botan-backed smoke module must agree with the
// native build and with RFC 8032.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import path from 'node:path';
import { nativeBuild, wasmBuild } from '../lib/paths.mjs';

const require = createRequire(import.meta.url);

async function loadModule() {
  const factory = require(path.join(wasmBuild, 'tests/smoke_module.js'));
  return factory();
}

test('wasm and native derive the same Ed25519 keys', async () => {
  const mod = await loadModule();
  const seeds = [
    '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', // RFC 8032 test 1
    ...Array.from({ length: 4 }, () => crypto.randomBytes(32).toString('hex')),
  ];
  for (const seed of seeds) {
    const native = execFileSync(path.join(nativeBuild, 'tests/smoke_ed25519'), [seed]).toString().trim();
    assert.equal(mod.ed25519PublicFromSeedHex(seed), native, seed);
  }
  assert.equal(
    mod.ed25519PublicFromSeedHex(seeds[0]),
    'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a'
  );
});

test('wasm rejects a malformed seed', async () => {
  const mod = await loadModule();
  assert.equal(mod.ed25519PublicFromSeedHex('abcd'), '');
  assert.equal(mod.ed25519PublicFromSeedHex('zz'.repeat(32)), '');
});
