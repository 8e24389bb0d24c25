// The reference block function: field arithmetic, round steps and the start-up matrix check, step by step.
#include <cstring>

#include "korvex/internal.h"

namespace korvex::detail {

uint8_t gfMult(uint8_t a, uint8_t b) {
  // Exactly eight masked steps whatever the operands, so neither timing nor
  // the instruction stream depends on them.
  uint8_t p = 0;
  for (int i = 0; i < 8; i++) {
    // Negating the low bit of b as an unsigned value gives an all-ones or all-zero mask, so a is
    // added in or not without a branch.
    p ^= static_cast<uint8_t>(a & (0u - (b & 1u)));
    const uint8_t hi = static_cast<uint8_t>(a >> 7);
    // The cast drops the x^8 bit and the masked 0x1B folds it back in: a = 0x80 becomes 0x1B,
    // while 0x40 just becomes 0x80.
    a = static_cast<uint8_t>((a << 1) ^ (0x1Bu & (0u - hi)));
    b = static_cast<uint8_t>(b >> 1);
  }
  return p;
}

uint8_t gfSquare(uint8_t a) { return gfMult(a, a); }

uint8_t xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ (0x1Bu & (0u - (a >> 7))));
}

uint8_t gfInv(uint8_t x) {
  // x^254 by a fixed chain; 0 maps to 0 without a special case.
  const uint8_t x2 = gfSquare(x);
  const uint8_t x3 = gfMult(x2, x);
  const uint8_t x6 = gfSquare(x3);
  const uint8_t x12 = gfSquare(x6);
  const uint8_t x14 = gfMult(x12, x2);
  const uint8_t x15 = gfMult(x12, x3);
  const uint8_t x30 = gfSquare(x15);
  const uint8_t x60 = gfSquare(x30);
  const uint8_t x120 = gfSquare(x60);
  const uint8_t x240 = gfSquare(x120);
  // 240 + 14 = 254. For nonzero x, x^255 is 1, so x^254 is the inverse.
  return gfMult(x240, x14);
}

static uint8_t rotl8(uint8_t b, int n) {
  // b is promoted to int before shifting, so the cast is what discards the bits pushed past bit 7.
  return static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

uint8_t affine(uint8_t b) {
  return static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

uint8_t subByte(uint8_t x) { return affine(gfInv(x)); }

void bytesToState(State& s, const uint8_t* in) {
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) s[i][j] = in[8 * j + i];
  }
}

void stateToBytes(uint8_t* out, const State& s) {
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) out[8 * j + i] = s[i][j];
  }
}

static void addRoundKey(State& s, const uint8_t* roundKey) {
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) s[i][j] ^= roundKey[8 * j + i];
  }
}

static void subBytes(State& s) {
  for (auto& row : s) {
    for (auto& b : row) b = subByte(b);
  }
}

// Row r rotates left by r columns, so row 0 is skipped. In row 1, column 7 receives the old column
// 0, which is why the row is built in a temporary before being copied back.
void encShiftRows(State& s) {
  for (int r = 1; r < 8; r++) {
    uint8_t row[8];
    for (int c = 0; c < 8; c++) row[c] = s[r][(c + r) % 8];
    std::memcpy(s[r], row, 8);
  }
}

void mixColumns(State& s) {
  for (int c = 0; c < 8; c++) {
    // All multiples first: the column is overwritten only afterwards.
    uint8_t m1[8], m2[8], m3[8], m4[8], m5[8], m7[8];
    for (int i = 0; i < 8; i++) {
      const uint8_t x = s[i][c];
      m1[i] = x;
      m2[i] = xtime(x);
      m3[i] = m2[i] ^ x;
      m4[i] = xtime(m2[i]);
      m5[i] = m4[i] ^ x;
      m7[i] = m4[i] ^ m2[i] ^ x;
    }
    for (int i = 0; i < 8; i++) {
      // The multiples follow kMixRow (2, 2, 3, 4, 5, 3, 5, 7) but are written out here, as they
      // are in slMixColumns. Editing kMixRow alone would change what the self-test checks, not
      // what is encrypted.
      s[i][c] = m2[i] ^ m2[(i + 1) % 8] ^ m3[(i + 2) % 8] ^ m4[(i + 3) % 8] ^ m5[(i + 4) % 8] ^
                m3[(i + 5) % 8] ^ m5[(i + 6) % 8] ^ m7[(i + 7) % 8];
    }
    (void)m1;
  }
}

MatrixCheck invertMatrix(const uint8_t row[8]) {
  uint8_t m[8][8];
  uint8_t a[8][16];
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      // Each row is the one above shifted right by one, so m[1][0] is row[7]. Adding 8 keeps the
      // index from going negative.
      m[i][j] = row[(j - i + 8) % 8];
      a[i][j] = m[i][j];
      a[i][8 + j] = i == j ? 1 : 0;
    }
  }
  for (int c = 0; c < 8; c++) {
    int pivot = -1;
    // Field arithmetic is exact, so the first nonzero entry serves as pivot and no largest one
    // need be sought.
    for (int r = c; r < 8; r++) {
      if (a[r][c] != 0) {
        pivot = r;
        break;
      }
    }
    if (pivot < 0) return MatrixCheck::Singular;
    if (pivot != c) {
      for (int k = 0; k < 16; k++) {
        const uint8_t t = a[c][k];
        a[c][k] = a[pivot][k];
        a[pivot][k] = t;
      }
    }
    const uint8_t inv = gfInv(a[c][c]);
    for (int k = 0; k < 16; k++) a[c][k] = gfMult(a[c][k], inv);
    for (int r = 0; r < 8; r++) {
      if (r == c || a[r][c] == 0) continue;
      // f must be copied first, because the loop clears a[r][c] when k reaches c.
      const uint8_t f = a[r][c];
      for (int k = 0; k < 16; k++) a[r][k] ^= gfMult(f, a[c][k]);
    }
  }
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      uint8_t sum = 0;
      // m still holds the original matrix, and the right half of a now holds the computed inverse.
      for (int k = 0; k < 8; k++) sum ^= gfMult(m[i][k], a[k][8 + j]);
      if (sum != (i == j ? 1 : 0)) return MatrixCheck::VerifyFailed;
    }
  }
  return MatrixCheck::Ok;
}

void encryptBlocksReference(const Cipher& c, uint8_t* out, const uint8_t* in, size_t n) {
  const uint8_t* rk = CipherAccess::expKey(c);
  for (size_t b = 0; b < n; b++) {
    State s;
    // The whole block is in the state before anything is written, which is
    // what makes in-place encryption correct.
    bytesToState(s, in + 64 * b);
    addRoundKey(s, rk);
    for (size_t r = 1; r < Rounds; r++) {
      subBytes(s);
      encShiftRows(s);
      mixColumns(s);
      addRoundKey(s, rk + 64 * r);
    }
    // The last round leaves out mixColumns. With Rounds = 18, that makes 17 full rounds plus this
    // one, using round keys 0 to 18.
    subBytes(s);
    encShiftRows(s);
    addRoundKey(s, rk + 64 * Rounds);
    stateToBytes(out + 64 * b, s);
    scrub(s, sizeof s);
  }
}

}  // namespace korvex::detail
