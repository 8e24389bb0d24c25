// The bit-sliced path with four blocks per 256-bit AVX2 vector; built with -mavx2, run only where detected.
#include "korvex/sliced_impl.h"

namespace korvex::detail {

typedef uint64_t PlaneWord4 __attribute__((vector_size(32)));

void encryptBlocksSlicedAvx2(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) {
  slEncryptBlocks<PlaneWord4>(c, out, in, n);
}

}  // namespace korvex::detail
