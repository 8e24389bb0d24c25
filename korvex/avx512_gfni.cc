// The AVX-512 path: one block per 512-bit register, SubBytes by GFNI; built with AVX-512/VBMI/GFNI flags, run only where detected.
// GCC 12's AVX-512 headers build results from _mm512_undefined_*(), which
// its own -Wmaybe-uninitialized then reports; the warning is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "korvex/internal.h"

namespace korvex::detail {
namespace {

// The register holds the block in its byte order: 64-bit lane j is column j,
// byte i of the lane is row i. gf2p8affineinvqb inverts each byte in
// GF(2^8) mod 0x11B (0 -> 0) and applies this bit matrix plus 0x63, which
// together are exactly the S-box, in constant time.
constexpr long long kSboxAffine = 0xF1E3C78F1F3E7CF8LL;

inline __m512i shiftRowsIndex() {
  // new s[r][c] = old s[r][(c+r) mod 8]: byte 8c+r takes byte 8((c+r) mod 8)+r.
  alignas(64) uint8_t idx[64];
  for (int c = 0; c < 8; c++) {
    for (int r = 0; r < 8; r++) idx[8 * c + r] = static_cast<uint8_t>(8 * ((c + r) % 8) + r);
  }
  return _mm512_load_si512(idx);
}

inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// The expanded key in registers for one call, with the constants the rounds
// need. The compiler spills the keys to the stack, so they are wiped when the
// call ends.
struct RoundKeys {
  explicit RoundKeys(const Cipher& c) {
    const uint8_t* key = CipherAccess::expKey(c);
    for (size_t r = 0; r <= Rounds; r++) rk[r] = _mm512_loadu_si512(key + 64 * r);
  }
  ~RoundKeys() {
    for (auto& k : rk) k = _mm512_setzero_si512();
    scrub(rk, sizeof rk);
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;

  __m512i rk[Rounds + 1];
  const __m512i sr = shiftRowsIndex();
  const __m512i affine = _mm512_set1_epi64(kSboxAffine);
  const __m512i two = _mm512_set1_epi8(2);
};

template <int N>
inline void rounds(__m512i (&x)[N], const RoundKeys& k) {
  const __m512i* rk = k.rk;
  const __m512i sr = k.sr, affine = k.affine, two = k.two;
  for (int b = 0; b < N; b++) x[b] = _mm512_xor_si512(x[b], rk[0]);
  for (size_t r = 1; r < Rounds; r++) {
    for (int b = 0; b < N; b++) {
      const __m512i s = _mm512_permutexvar_epi8(sr, _mm512_gf2p8affineinv_epi64_epi8(x[b], affine, 0x63));
      // Row i of the result takes row i+k of the column: a right rotation of
      // each 64-bit column by 8k bits.
      const __m512i r1 = _mm512_ror_epi64(s, 8), r2 = _mm512_ror_epi64(s, 16);
      const __m512i r3 = _mm512_ror_epi64(s, 24), r4 = _mm512_ror_epi64(s, 32);
      const __m512i r5 = _mm512_ror_epi64(s, 40), r6 = _mm512_ror_epi64(s, 48);
      const __m512i r7 = _mm512_ror_epi64(s, 56);
      const __m512i d = xor3(r4, r6, r7);
      const __m512i e = _mm512_xor_si512(r2, r5);
      const __m512i a = _mm512_xor_si512(e, d);
      const __m512i bb = xor3(s, r1, xor3(e, r7, _mm512_gf2p8mul_epi8(_mm512_xor_si512(r3, d), two)));
      x[b] = xor3(a, _mm512_gf2p8mul_epi8(bb, two), rk[r]);
    }
  }
  for (int b = 0; b < N; b++) {
    const __m512i s = _mm512_permutexvar_epi8(sr, _mm512_gf2p8affineinv_epi64_epi8(x[b], affine, 0x63));
    x[b] = _mm512_xor_si512(s, rk[Rounds]);
  }
}

}  // namespace

void encryptBlocksAvx512Gfni(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) {
  const RoundKeys keys(c);
  size_t i = 0;
  // Eight independent blocks keep the GFNI and permute units busy.
  for (; i + 8 <= n; i += 8) {
    __m512i x[8];
    for (int b = 0; b < 8; b++) x[b] = _mm512_loadu_si512(in + 64 * (i + b));
    rounds(x, keys);
    for (int b = 0; b < 8; b++) _mm512_storeu_si512(out + 64 * (i + b), x[b]);
  }
  for (; i < n; i++) {
    __m512i x[1] = {_mm512_loadu_si512(in + 64 * i)};
    rounds(x, keys);
    _mm512_storeu_si512(out + 64 * i, x[0]);
  }
}

void xorKeyStreamAvx512Gfni(const Cipher& c, uint8_t ctr[64], const uint8_t* in, uint8_t* out,
                            size_t len) {
  const RoundKeys keys(c);
  // Counter blocks are public; they are built in memory, the keystream
  // never leaves the registers except through the XOR.
  alignas(64) uint8_t ctrs[8 * 64];
  __m512i x[8];
  while (len >= 8 * 64) {
    for (int b = 0; b < 8; b++) {
      __builtin_memcpy(ctrs + 64 * b, ctr, 64);
      incrementCounter(ctr);
    }
    for (int b = 0; b < 8; b++) x[b] = _mm512_load_si512(ctrs + 64 * b);
    rounds(x, keys);
    for (int b = 0; b < 8; b++) {
      _mm512_storeu_si512(out + 64 * b, _mm512_xor_si512(x[b], _mm512_loadu_si512(in + 64 * b)));
    }
    in += 8 * 64;
    out += 8 * 64;
    len -= 8 * 64;
  }
  // The last fewer than eight blocks, the final one possibly partial.
  while (len > 0) {
    __m512i one[1] = {_mm512_loadu_si512(ctr)};
    incrementCounter(ctr);
    rounds(one, keys);
    const size_t n = len < 64 ? len : 64;
    const __mmask64 m = n == 64 ? ~__mmask64{0} : ((__mmask64{1} << n) - 1);
    const __m512i d = _mm512_maskz_loadu_epi8(m, in);
    _mm512_mask_storeu_epi8(out, m, _mm512_xor_si512(one[0], d));
    one[0] = _mm512_setzero_si512();
    in += n;
    out += n;
    len -= n;
  }
  for (auto& v : x) v = _mm512_setzero_si512();
  scrub(x, sizeof x);
}

}  // namespace korvex::detail
