// Checks the linked SIMD128 kernel module and writes it out as a C++ byte array for main.wasm.
//
// The kernel runs over main.wasm's memory, so anything it would own there is
// a fault: data segments (written at instantiation over the core's heap), a
// stack pointer or other globals, tables, a start function. It imports the
// memory and nothing else, exports korvex_blocks and nothing else, and is
// one function (so it calls nothing). Usage: node embed.mjs kernel.wasm out.cc
import fs from 'node:fs';

const [input, output] = process.argv.slice(2);
const bytes = fs.readFileSync(input);
const problems = [];

const mod = new WebAssembly.Module(bytes);
const imports = WebAssembly.Module.imports(mod);
const exports = WebAssembly.Module.exports(mod);
if (JSON.stringify(imports) !== JSON.stringify([{ module: 'env', name: 'memory', kind: 'memory' }])) {
  problems.push(`imports ${JSON.stringify(imports)}, want only env.memory`);
}
if (JSON.stringify(exports) !== JSON.stringify([{ name: 'korvex_blocks', kind: 'function' }])) {
  problems.push(`exports ${JSON.stringify(exports)}, want only korvex_blocks`);
}

// Section ids of the binary format that must not appear.
const forbidden = { 4: 'table', 6: 'global', 8: 'start', 9: 'element', 11: 'data', 12: 'data count' };
function leb(at) {
  let v = 0;
  let shift = 0;
  for (;;) {
    const b = bytes[at.pos++];
    v |= (b & 0x7f) << shift;
    if (!(b & 0x80)) return v >>> 0;
    shift += 7;
  }
}
const at = { pos: 8 };
while (at.pos < bytes.length) {
  const id = bytes[at.pos++];
  const size = leb(at);
  const end = at.pos + size;
  if (id in forbidden) problems.push(`has a ${forbidden[id]} section`);
  if (id === 3) {
    const count = leb(at);
    if (count !== 1) problems.push(`defines ${count} functions, want 1 (no helpers, no calls)`);
  }
  at.pos = end;
}
if (problems.length) {
  console.error(`${input}: not a self-contained kernel:\n  ${problems.join('\n  ')}`);
  process.exit(1);
}

const rows = [];
for (let i = 0; i < bytes.length; i += 16) {
  rows.push(`    ${[...bytes.subarray(i, i + 16)].map((b) => `0x${b.toString(16).padStart(2, '0')}`).join(', ')},`);
}
fs.writeFileSync(output, `// Generated from the SIMD128 kernel module by korvex/wasm_kernel/embed.mjs; do not edit.
#include "korvex/wasm_kernel/image.h"

namespace korvex::detail {
namespace {
alignas(16) const uint8_t kKernelBytes[${bytes.length}] = {
${rows.join('\n')}
};
}  // namespace

const KernelImage kSimd128KernelImage = {kKernelBytes, sizeof kKernelBytes};

}  // namespace korvex::detail
`);
