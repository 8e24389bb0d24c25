// The bit-sliced block function, generic over the plane word (one 64-bit lane per block).
//
// Included by each translation unit that instantiates it for its own
// instruction set; everything here has internal linkage so that no
// instantiation compiled for a wider instruction set can stand in for
// another at link time. Only loop counters index memory and nothing
// branches on data: SubBytes is the fixed inversion chain as a Boolean
// circuit on bit planes, the rest are rotations, masks and XORs.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "korvex/internal.h"
#include "korvex/sbox_circuit.h"

namespace korvex::detail {
namespace {

// Bit 8*r+c of a 64-bit word moves to bit 8*c+r (Hacker's Delight transpose8).
inline uint64_t slTransposeBits(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

// out[i] byte j = in[j] byte i, by three rounds of block swaps.
inline void slTransposeBytes(uint64_t out[8], const uint64_t in[8]) {
  uint64_t a[8];
  for (int i = 0; i < 8; i++) a[i] = in[i];
  // Swap 4x4 blocks of bytes, then 2x2, then single bytes.
  for (int i = 0; i < 4; i++) {
    const uint64_t t = ((a[i] >> 32) ^ a[i + 4]) & 0x00000000FFFFFFFFULL;
    a[i] ^= t << 32;
    a[i + 4] ^= t;
  }
  for (int i = 0; i < 8; i++) {
    if (i & 2) continue;
    const uint64_t t = ((a[i] >> 16) ^ a[i + 2]) & 0x0000FFFF0000FFFFULL;
    a[i] ^= t << 16;
    a[i + 2] ^= t;
  }
  for (int i = 0; i < 8; i += 2) {
    const uint64_t t = ((a[i] >> 8) ^ a[i + 1]) & 0x00FF00FF00FF00FFULL;
    a[i] ^= t << 8;
    a[i + 1] ^= t;
  }
  for (int i = 0; i < 8; i++) out[i] = a[i];
}

inline uint64_t slLoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

inline void slStoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// planes[b] bit 8*row+col = bit b of s[row][col] = bit b of block[8*col+row].
inline void slSlice(uint64_t planes[8], const uint8_t* block) {
  uint64_t cols[8], rows[8];
  for (int j = 0; j < 8; j++) cols[j] = slLoadLE64(block + 8 * j);
  slTransposeBytes(rows, cols);
  for (int i = 0; i < 8; i++) rows[i] = slTransposeBits(rows[i]);
  slTransposeBytes(planes, rows);
}

inline void slUnslice(uint8_t* block, const uint64_t planes[8]) {
  uint64_t cols[8], rows[8];
  slTransposeBytes(rows, planes);
  for (int i = 0; i < 8; i++) rows[i] = slTransposeBits(rows[i]);
  slTransposeBytes(cols, rows);
  for (int j = 0; j < 8; j++) slStoreLE64(block + 8 * j, cols[j]);
}

template <class W>
inline W slBroadcast(uint64_t c) {
  W w{};
  return w + c;
}

// Rotates every 64-bit lane right by 8*K bits: row i takes row i+K. On
// vectors this is one constant byte shuffle instead of two shifts and an OR.
template <int K, class B, size_t... I>
inline B slRotBytesShuffle(B b, std::index_sequence<I...>) {
#if defined(__clang__)
  return __builtin_shufflevector(b, b, static_cast<int>((I & ~size_t{7}) | ((I + K) & 7))...);
#else
  const B mask = {static_cast<unsigned char>((I & ~size_t{7}) | ((I + K) & 7))...};
  return __builtin_shuffle(b, mask);
#endif
}

template <int K, class W>
inline W slRotRows(W x) {
  if constexpr (sizeof(W) == 8) {
    return (x >> (8 * K)) | (x << (64 - 8 * K));
  } else {
    typedef unsigned char B __attribute__((vector_size(sizeof(W))));
    return reinterpret_cast<W>(slRotBytesShuffle<K>(reinterpret_cast<B>(x), std::make_index_sequence<sizeof(W)>()));
  }
}

// Multiplication by x (xtime) on planes.
template <class W>
inline void slXtime(W o[8], const W a[8]) {
  o[0] = a[7];
  o[1] = a[0] ^ a[7];
  o[2] = a[1];
  o[3] = a[2] ^ a[7];
  o[4] = a[3] ^ a[7];
  o[5] = a[4];
  o[6] = a[5];
  o[7] = a[6];
}

// SubBytes on all 64 bytes of each lane, the tower-field circuit of
// sbox_circuit.h (inversion through GF((2^4)^2), 0 -> 0, then the affine map).
template <class W>
inline void slSubBytes(W p[8]) {
  slSubBytesTower(p);
}

// ShiftRows: row r (byte r of each plane, column = bit) rotates left by r
// columns, i.e. its bits rotate right by r; done as rotations by 1, 2 and 4
// applied to the rows whose index has that bit. Each stage is two shifts
// and two bit selects (one instruction each where the ISA has a select).
template <class W>
inline W slSelect(W mask, W a, W b) {
  return (a & mask) | (b & ~mask);
}

template <class W>
inline void slShiftRows(W p[8]) {
  const W lo1 = slBroadcast<W>(0x7F7F7F7F7F7F7F7FULL), rows1 = slBroadcast<W>(0xFF00FF00FF00FF00ULL);
  const W lo2 = slBroadcast<W>(0x3F3F3F3F3F3F3F3FULL), rows2 = slBroadcast<W>(0xFFFF0000FFFF0000ULL);
  const W lo4 = slBroadcast<W>(0x0F0F0F0F0F0F0F0FULL), rows4 = slBroadcast<W>(0xFFFFFFFF00000000ULL);
  for (int b = 0; b < 8; b++) {
    W x = p[b];
    x = slSelect(rows1, slSelect(lo1, x >> 1, x << 7), x);
    x = slSelect(rows2, slSelect(lo2, x >> 2, x << 6), x);
    x = slSelect(rows4, slSelect(lo4, x >> 4, x << 4), x);
    p[b] = x;
  }
}

// MixColumns: row i of the result takes col[i+k] from a rotation by 8k bits.
// With coefficients split by bit, out = A + 2B + 4C = A ^ xtime(B ^ xtime(C)),
// A = R2+R4+R5+R6+R7, B = R0+R1+R2+R5+R7, C = R3+R4+R6+R7.
template <class W>
inline void slMixColumns(W p[8]) {
  W a[8], b[8], c[8], t[8];
  for (int k = 0; k < 8; k++) {
    const W r0 = p[k];
    const W r1 = slRotRows<1>(r0), r2 = slRotRows<2>(r0), r3 = slRotRows<3>(r0);
    const W r4 = slRotRows<4>(r0), r5 = slRotRows<5>(r0), r6 = slRotRows<6>(r0);
    const W r7 = slRotRows<7>(r0);
    const W d = r4 ^ r6 ^ r7;
    const W e = r2 ^ r5;
    a[k] = e ^ d;
    b[k] = r0 ^ r1 ^ e ^ r7;
    c[k] = r3 ^ d;
  }
  slXtime(t, c);
  for (int k = 0; k < 8; k++) b[k] ^= t[k];
  slXtime(t, b);
  for (int k = 0; k < 8; k++) p[k] = a[k] ^ t[k];
}

// Encrypts n blocks, L = sizeof(W)/8 at a time (a short last group is
// padded with zero blocks whose output is dropped).
template <class W>
inline void slEncryptBlocks(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) {
  constexpr int L = sizeof(W) / 8;
  const uint64_t* sk = CipherAccess::slicedKey(c);
  W rk[(Rounds + 1) * 8];
  for (size_t i = 0; i < (Rounds + 1) * 8; i++) rk[i] = slBroadcast<W>(sk[i]);
  uint64_t lanes[L][8];
  W p[8];
  for (size_t done = 0; done < n; done += L) {
    const size_t here = n - done < static_cast<size_t>(L) ? n - done : static_cast<size_t>(L);
    for (int l = 0; l < L; l++) {
      if (static_cast<size_t>(l) < here) {
        slSlice(lanes[l], in + 64 * (done + l));
      } else {
        for (int b = 0; b < 8; b++) lanes[l][b] = 0;
      }
    }
    for (int b = 0; b < 8; b++) {
      if constexpr (L == 1) {
        p[b] = lanes[0][b];
      } else {
        for (int l = 0; l < L; l++) p[b][l] = lanes[l][b];
      }
    }
    for (int b = 0; b < 8; b++) p[b] ^= rk[b];
    for (size_t r = 1; r < Rounds; r++) {
      slSubBytes(p);
      slShiftRows(p);
      slMixColumns(p);
      for (int b = 0; b < 8; b++) p[b] ^= rk[8 * r + b];
    }
    slSubBytes(p);
    slShiftRows(p);
    for (int b = 0; b < 8; b++) p[b] ^= rk[8 * Rounds + b];
    for (int b = 0; b < 8; b++) {
      if constexpr (L == 1) {
        lanes[0][b] = p[b];
      } else {
        for (int l = 0; l < L; l++) lanes[l][b] = p[b][l];
      }
    }
    for (size_t l = 0; l < here; l++) slUnslice(out + 64 * (done + l), lanes[l]);
  }
  scrub(rk, sizeof rk);
  scrub(lanes, sizeof lanes);
  scrub(p, sizeof p);
}

}  // namespace
}  // namespace korvex::detail
