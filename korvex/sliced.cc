// The portable bit-sliced path: 64-bit planes natively, two blocks per SIMD128 vector in WebAssembly.
#include "korvex/sliced_impl.h"

namespace korvex::detail {

#if defined(__wasm_simd128__)
typedef uint64_t PlaneWord __attribute__((vector_size(16)));
#else
using PlaneWord = uint64_t;
#endif

void encryptBlocksSliced(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) {
  slEncryptBlocks<PlaneWord>(c, out, in, n);
}

}  // namespace korvex::detail
