// Placeholder for the bit-sliced path.
#include "korvex/internal.h"
namespace korvex::detail {
void encryptBlocksSliced(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) { encryptBlocksReference(c, out, in, n); }
#if defined(__x86_64__)
void encryptBlocksSlicedAvx2(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) { encryptBlocksReference(c, out, in, n); }
void encryptBlocksAvx512Gfni(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) { encryptBlocksReference(c, out, in, n); }
#endif
}
