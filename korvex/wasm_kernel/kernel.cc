// The browser's SIMD128 block function: a standalone WebAssembly module the core loads next to itself.
//
// main.wasm stays scalar so that it validates on every engine; it carries
// this module's bytes and, where the engine validates them, instantiates it
// over its own memory and calls korvex_blocks through its function table.
// The module therefore owns nothing in that memory: no data segments, no
// stack (every plane lives in a local), no globals, no calls out. The build
// checks all of that on the linked module (embed.mjs).
//
// The circuit is exactly the portable bit-sliced one (sliced_impl.h): the
// same slicing, S-box circuit, ShiftRows and MixColumns, two blocks per v128.
#include <cstddef>
#include <cstdint>

#include "korvex/sliced_impl.h"

namespace {

using korvex::Rounds;
typedef uint64_t W __attribute__((vector_size(16)));

using namespace korvex::detail;

// Round key r as planes, each plane broadcast to both lanes straight from
// the key (a splat load per use keeps the round keys out of linear memory).
inline void addRoundKey(W p[8], const uint64_t* sk, size_t r) {
  for (int b = 0; b < 8; b++) p[b] ^= slBroadcast<W>(sk[8 * r + b]);
}

}  // namespace

// Encrypts n blocks from in to out (in == out allowed) under the sliced round
// keys sk (19 x 8 planes, as Cipher keeps them). An odd last block runs with
// a zero partner whose output is dropped; n is public, so that branch is too.
extern "C" __attribute__((export_name("korvex_blocks"))) void korvex_blocks(const uint64_t* sk, uint8_t* out,
                                                                             const uint8_t* in, size_t n) {
  for (size_t done = 0; done < n; done += 2) {
    const bool pair = n - done >= 2;
    uint64_t a[8], b[8];
    slSlice(a, in + 64 * done);
    if (pair) {
      slSlice(b, in + 64 * (done + 1));
    } else {
      for (int i = 0; i < 8; i++) b[i] = 0;
    }
    W p[8];
    for (int i = 0; i < 8; i++) p[i] = W{a[i], b[i]};
    addRoundKey(p, sk, 0);
    // Inner loops unroll completely (the planes must stay in locals); the
    // round loop stays a loop, or the module grows fivefold.
#pragma clang loop unroll(disable)
    for (size_t r = 1; r < Rounds; r++) {
      slSubBytes(p);
      slShiftRows(p);
      slMixColumns(p);
      addRoundKey(p, sk, r);
    }
    slSubBytes(p);
    slShiftRows(p);
    addRoundKey(p, sk, Rounds);
    for (int i = 0; i < 8; i++) {
      a[i] = p[i][0];
      b[i] = p[i][1];
    }
    slUnslice(out + 64 * done, a);
    if (pair) {
      slUnslice(out + 64 * (done + 1), b);
    }
  }
}
