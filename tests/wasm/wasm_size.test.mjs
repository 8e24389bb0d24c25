// The client core is downloaded by every visitor before anything works: it has
// a size budget. Exceeding it usually means a heavy part of the C++ library
// came back into the link (iostreams and locales through a single stream, or
// code that builds constant tables at startup), which costs about 100 KB each.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { wasmBuild } from '../lib/paths.mjs';

const budgetBytes = 700_000;

test('main.wasm stays within its download budget', () => {
  const size = fs.statSync(path.join(wasmBuild, 'core/main.wasm')).size;
  assert.ok(size <= budgetBytes, `main.wasm is ${size} bytes, budget ${budgetBytes}`);
});
