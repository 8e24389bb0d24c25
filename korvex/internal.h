// Package-internal pieces of the cipher: reference primitives, path selection and the CTR driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvex/aead.h"
#include "korvex/cipher.h"

namespace korvex::detail {

// Aborts with a usage-fault message: a programming error inside this
// package's callers, never a consequence of peer data.
[[noreturn]] void usageFault(const char* message);

inline constexpr const char* kFaultInputShort = "korvex: input not full block";
inline constexpr const char* kFaultOutputShort = "korvex: output not full block";
inline constexpr const char* kFaultOverlap = "korvex: invalid buffer overlap";
inline constexpr const char* kFaultSingular = "korvex: MixColumns matrix is singular";
inline constexpr const char* kFaultInverse = "korvex: MixColumns inverse verification failed";

// The MixColumns circulant's first row (that of Groestl's MixBytes).
inline constexpr uint8_t kMixRow[8] = {0x02, 0x02, 0x03, 0x04, 0x05, 0x03, 0x05, 0x07};

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void scrub(void* p, size_t n);

// True when a and b share memory without starting at the same address.
bool inexactOverlap(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Reference field arithmetic in GF(2^8) mod x^8+x^4+x^3+x+1, branch-free.
uint8_t gfMult(uint8_t a, uint8_t b);
uint8_t gfSquare(uint8_t a);
uint8_t xtime(uint8_t a);
uint8_t gfInv(uint8_t x);
uint8_t affine(uint8_t b);
uint8_t subByte(uint8_t x);

// s[row][col]; input byte 8*col+row lands in s[row][col].
using State = uint8_t[8][8];
void bytesToState(State& s, const uint8_t* in);
void stateToBytes(uint8_t* out, const State& s);
void encShiftRows(State& s);
void mixColumns(State& s);

enum class MatrixCheck { Ok, Singular, VerifyFailed };
// Gauss-Jordan inversion of the circulant with the given first row, then a
// check that M times its inverse is the identity.
MatrixCheck invertMatrix(const uint8_t row[8]);

// The implementations of the block function. Reference mirrors the
// definition step by step and is what every other path is checked against.
enum class Path : uint8_t { Reference, Sliced, SlicedAvx2, Avx512Gfni, SlicedSimd128 };
const char* pathName(Path p);
// Paths this process can run, Reference first and the fastest last.
std::span<const Path> availablePaths();
// The path Seal/Open use: the fastest available unless overridden.
Path activePath();
// For tests and benchmarks: make every later AEAD call use p.
void setActivePath(Path p);

// Encrypts n consecutive blocks from in to out (in == out allowed) with path p.
void encryptBlocks(const Cipher& c, Path p, uint8_t* out, const uint8_t* in, size_t n);

// Counter mode over the whole 64-byte block as one big-endian integer:
// out = in XOR keystream starting at counter block ctr (updated past the
// blocks used). in == out allowed.
void xorKeyStream(const Cipher& c, Path p, uint8_t ctr[64], const uint8_t* in, uint8_t* out,
                  size_t len);

// Adds one to a 64-byte big-endian counter block. The counter is public
// (nonce and block position), so the carry may stop early.
inline void incrementCounter(uint8_t ctr[64]) {
  for (int i = 63; i >= 0; i--) {
    if (++ctr[i] != 0) break;
  }
}

struct CipherAccess {
  static const uint8_t* expKey(const Cipher& c) { return c.expKey_; }
  static const uint64_t* slicedKey(const Cipher& c) { return c.slicedKey_; }
  static const std::array<uint8_t, 64>& kMac(const AEAD& a) { return a.kMac_; }
  static const Cipher& block(const AEAD& a) { return *a.block_; }
};

// Bit-slicing helpers shared by the sliced paths and NewCipher: a block as
// eight 64-bit planes, bit 8*row+col of plane b being bit b of s[row][col].
void sliceBlock(uint64_t planes[8], const uint8_t* block);
void unsliceBlock(uint8_t* block, const uint64_t planes[8]);

// Per-path block functions (defined in their own translation units).
void encryptBlocksReference(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n);
void encryptBlocksSliced(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n);
#if defined(KORVEX_X86_PATHS)
void encryptBlocksSlicedAvx2(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n);
void encryptBlocksAvx512Gfni(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n);
// Counter mode with the keystream kept in registers and XORed on the fly.
void xorKeyStreamAvx512Gfni(const Cipher& c, uint8_t ctr[64], const uint8_t* in, uint8_t* out,
                            size_t len);
#endif
#if defined(KORVEX_WASM_KERNEL)
// The block function of the SIMD128 kernel module (wasm_kernel/), which the
// scalar main.wasm loads beside itself where the engine has SIMD128; it
// takes the sliced round keys. Null when the engine refused the module.
using KernelBlocks = void (*)(const uint64_t* slicedKey, uint8_t* out, const uint8_t* in, size_t n) noexcept;
KernelBlocks simd128Kernel();
// Tells the module's JavaScript side which path the cipher chose.
void reportPath(Path p);
#endif

}  // namespace korvex::detail
