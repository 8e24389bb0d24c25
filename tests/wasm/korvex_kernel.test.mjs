// The browser's cipher paths under node: the SIMD128 kernel module that main.wasm carries gives the
// reference path's bytes, and an engine that refuses it leaves the scalar bit-sliced path in charge.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { builtFile, gate } from '../lib/needs.mjs';
import { repoRoot, wasmBuild } from '../lib/paths.mjs';

const require = createRequire(import.meta.url);
const probePath = path.join(wasmBuild, 'korvex/korvex_kernel_probe.js');
const skip = gate(builtFile(probePath, 'korvex_kernel_probe'));

const hex = (n) => crypto.randomBytes(n).toString('hex');

/**
 * Instantiates a fresh probe module; `engine` replaces WebAssembly members
 * for the duration of its start-up (the kernel is loaded before main runs).
 */
async function load(engine = {}) {
  const saved = {};
  for (const [k, v] of Object.entries(engine)) {
    saved[k] = WebAssembly[k];
    WebAssembly[k] = v;
  }
  try {
    return await require(probePath)();
  } finally {
    Object.assign(WebAssembly, saved);
  }
}

/** True for the kernel's instantiation: its only import is the core's memory. */
const isKernel = (imports) => imports?.env && imports.env.memory instanceof WebAssembly.Memory;

/** An engine that refuses synchronous compiles (as browsers may on the main thread); only the kernel makes one. */
const noSyncCompile = {
  Module: function Module() {
    throw new RangeError('synchronous compile refused');
  },
};

describe('SIMD128 kernel path', { skip }, () => {
  test('is detected and chosen where the engine validates SIMD128', async () => {
    const m = await load();
    assert.equal(m.paths(), 'reference,sliced64,sliced-simd128');
    assert.equal(m.active(), 'sliced-simd128');
    assert.equal(m.korvexCipherPath, 'sliced-simd128');
  });

  test('is compiled at once, so main need not wait a task for it', async () => {
    const m = await load({
      instantiate: (
        (real) => (bytes, imports) =>
          isKernel(imports)
            ? Promise.reject(new Error('the kernel should not be compiled asynchronously here'))
            : real(bytes, imports)
      )(WebAssembly.instantiate),
    });
    assert.equal(m.active(), 'sliced-simd128');
  });

  test('is still chosen where the engine refuses a synchronous compile (loaded asynchronously)', async () => {
    const m = await load(noSyncCompile);
    assert.equal(m.active(), 'sliced-simd128');
    assert.equal(m.korvexCipherPath, 'sliced-simd128');
    const key = hex(64);
    const input = hex(64 * 3);
    assert.equal(m.blocks('sliced-simd128', key, input, false), m.blocks('reference', key, input, false));
  });

  test('encrypts like the reference: known answer, random keys, odd and even batches, in place', async () => {
    const m = await load();
    const vectors = JSON.parse(fs.readFileSync(path.join(repoRoot, 'korvex/testdata/korvex.json'), 'utf8'));
    const zero = vectors.cipher.find((v) => v.name === 'zero');
    assert.equal(m.blocks('sliced-simd128', '00'.repeat(64), '00'.repeat(128), false), zero.ciphertext.repeat(2));
    for (const n of [1, 2, 3, 5, 32, 33, 64]) {
      const key = hex(64);
      const input = hex(64 * n);
      const want = m.blocks('reference', key, input, false);
      assert.equal(m.blocks('sliced-simd128', key, input, false), want, `${n} blocks`);
      assert.equal(m.blocks('sliced-simd128', key, input, true), want, `${n} blocks in place`);
      assert.equal(m.blocks('sliced64', key, input, false), want, `${n} blocks, scalar`);
    }
  });

  test('counter mode matches the reference across carries, chunk edges and partial blocks', async () => {
    const m = await load();
    const key = hex(64);
    // Counters whose low bytes carry into higher ones inside a call.
    const counters = [
      '00'.repeat(64),
      `${hex(62)}fffe`,
      hex(40) + 'ff'.repeat(24),
      'ff'.repeat(64), // wraps to zero
    ];
    // Lengths around a block and around the driver's 32-block chunk.
    const lengths = [0, 1, 63, 64, 65, 127, 129, 32 * 64 - 1, 32 * 64, 32 * 64 + 7, 70 * 64 + 33];
    for (const ctr of counters) {
      for (const len of lengths) {
        const input = hex(len);
        const want = m.ctr('reference', key, ctr, input);
        assert.equal(m.ctr('sliced-simd128', key, ctr, input), want, `counter ${ctr.slice(-8)}, ${len} bytes`);
      }
    }
  });

  test('Seal on the kernel path equals Seal in a module that fell back to the scalar path', async () => {
    const m = await load();
    const other = await load({ validate: () => false });
    for (const len of [0, 63, 64, 65, 1000, 70000]) {
      const args = [hex(64), hex(32), hex(len), hex(9)];
      assert.equal(m.seal(...args), other.seal(...args), `${len} bytes`);
    }
  });
});

describe('scalar fallback', { skip }, () => {
  const engines = {
    'validate refuses the kernel': { validate: () => false },
    'validate throws': {
      validate: () => {
        throw new Error('no validate');
      },
    },
    'instantiating the kernel fails, at once and asynchronously': {
      Instance: function Instance() {
        throw new WebAssembly.LinkError('refused');
      },
      instantiate: (
        (real) => (bytes, imports) =>
          isKernel(imports) ? Promise.reject(new WebAssembly.LinkError('refused')) : real(bytes, imports)
      )(WebAssembly.instantiate),
    },
    'no synchronous compile, and the asynchronous one fails': {
      ...noSyncCompile,
      instantiate: (
        (real) => (bytes, imports) =>
          isKernel(imports) ? Promise.reject(new WebAssembly.CompileError('refused')) : real(bytes, imports)
      )(WebAssembly.instantiate),
    },
  };
  for (const [name, engine] of Object.entries(engines)) {
    test(`${name}: the scalar bit-sliced path serves, with the same bytes`, async () => {
      const m = await load(engine);
      assert.equal(m.paths(), 'reference,sliced64');
      assert.equal(m.active(), 'sliced64');
      assert.equal(m.korvexCipherPath, 'sliced64');
      assert.equal(m.blocks('sliced-simd128', '00'.repeat(64), '00'.repeat(64), false), '', 'kernel path offered');
      const key = hex(64);
      const input = hex(64 * 5);
      assert.equal(m.blocks('sliced64', key, input, false), m.blocks('reference', key, input, false));
    });
  }
});
