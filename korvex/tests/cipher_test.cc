// Tests of the block cipher's reference arithmetic, round steps, key schedule and usage faults.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "botan_all.h"
#include "korvex/cipher.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

namespace korvex {
namespace {

using detail::Path;
using testing::PathScope;

// FIPS 197 figure 7, written out independently of the code under test.
constexpr uint8_t kFipsSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Checks the block cipher from the bottom up: field arithmetic, the mixing matrix, single round
// steps and the key schedule, then whole-block Encrypt calls. Expected values are worked out
// separately where possible, from a written-out table, a long-hand product or Botan's SHAKE-256
// output. Tests reach the stored round keys through detail::CipherAccess, while the path tests
// pick an implementation with PathScope before calling Encrypt. MustCipher uses EXPECT because
// ASSERT would not compile in a function that returns a value.
std::unique_ptr<Cipher> MustCipher(const std::vector<uint8_t>& key) {
  auto c = NewCipher(key);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return std::move(c).value();
}

TEST(FieldTest, SubByteIsTheFipsSbox) {
  for (int x = 0; x < 256; x++) {
    EXPECT_EQ(detail::subByte(static_cast<uint8_t>(x)), kFipsSbox[x]) << "input " << x;
  }
}

TEST(FieldTest, InverseAndMultiplication) {
  // Zero has no multiplicative inverse, so gfInv(0) is fixed at 0 and the product check starts at
  // 1.
  EXPECT_EQ(detail::gfInv(0), 0);
  for (int x = 1; x < 256; x++) {
    EXPECT_EQ(detail::gfMult(static_cast<uint8_t>(x), detail::gfInv(static_cast<uint8_t>(x))), 1) << x;
  }
  // Multiplication against a carry-less product reduced the long way.
  for (int a = 0; a < 256; a += 7) {
    for (int b = 0; b < 256; b++) {
      unsigned p = 0;
      for (int i = 0; i < 8; i++) {
        // Each set bit i of b adds a shifted by i; with a and b below 256, the highest possible
        // bit of p is 14.
        if ((b >> i) & 1) p ^= static_cast<unsigned>(a) << i;
      }
      // Clearing goes from the top down because each XOR with the shifted 0x11B can set lower bits
      // that still need clearing. For a = 0x8C and b = 2, p is 0x118, and one XOR at bit 8 leaves
      // 0x03.
      for (int i = 14; i >= 8; i--) {
        if ((p >> i) & 1) p ^= 0x11Bu << (i - 8);
      }
      ASSERT_EQ(detail::gfMult(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << "*" << b;
    }
    EXPECT_EQ(detail::xtime(static_cast<uint8_t>(a)), detail::gfMult(static_cast<uint8_t>(a), 2));
  }
}

TEST(MatrixTest, SelfTestRowInvertsAndAllOnesIsSingular) {
  EXPECT_EQ(detail::invertMatrix(detail::kMixRow), detail::MatrixCheck::Ok);
  const uint8_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Eight ones in the first row give eight equal rows, so no inverse exists.
  EXPECT_EQ(detail::invertMatrix(ones), detail::MatrixCheck::Singular);
}

TEST(RoundTest, ShiftRowsSpreadsEachColumnAndIsUndoneByRotatingBack) {
  detail::State s, orig;
  for (int i = 0; i < 8; i++) {
    // Each value records where it began: value / 8 is the row and value % 8 the column, and all 64
    // differ.
    for (int j = 0; j < 8; j++) s[i][j] = static_cast<uint8_t>(8 * i + j);
  }
  std::memcpy(orig, s, sizeof s);
  detail::encShiftRows(s);
  for (int c = 0; c < 8; c++) {
    // The eight bytes of original column c now sit in eight different columns.
    std::set<int> cols;
    for (int i = 0; i < 8; i++) {
      for (int j = 0; j < 8; j++) {
        // Column c of row i is looked up by its value, so a byte that left its row would not be
        // counted and the set would fall short of eight.
        if (s[i][j] / 8 == i && s[i][j] % 8 == c) cols.insert(j);
      }
    }
    EXPECT_EQ(cols.size(), 8u) << "column " << c;
  }
  for (int r = 0; r < 8; r++) {
    // Row r is rotated left by r places: s[3][6] holds orig[3][1], which is 25.
    for (int c = 0; c < 8; c++) EXPECT_EQ(s[r][c], orig[r][(c + r) % 8]);
  }
  detail::State back;
  for (int r = 0; r < 8; r++) {
    for (int c = 0; c < 8; c++) back[r][(c + r) % 8] = s[r][c];
  }
  EXPECT_EQ(std::memcmp(back, orig, sizeof s), 0);
}

TEST(RoundTest, MixColumnsIsTheCirculant) {
  // A unit vector in one column picks out one column of M.
  for (int k = 0; k < 8; k++) {
    detail::State s{};
    s[k][3] = 1;
    detail::mixColumns(s);
    for (int i = 0; i < 8; i++) {
      // The unit byte in row k selects M[i][k], and row i of M is kMixRow rotated right by i. Row
      // 2 with unit 0 reads index (0 - 2 + 8) % 8 = 6; the + 8 keeps the index from going
      // negative.
      EXPECT_EQ(s[i][3], detail::kMixRow[(k - i + 8) % 8]) << "row " << i << " unit " << k;
      for (int c = 0; c < 8; c++) {
        if (c != 3) {
          EXPECT_EQ(s[i][c], 0);
        }
      }
    }
  }
}

TEST(KeyScheduleTest, RoundKeysAreTheShakeOutputInBlockOrder) {
  std::vector<uint8_t> key(64);
  for (int i = 0; i < 64; i++) key[i] = static_cast<uint8_t>(0x80 + 3 * i);
  auto c = MustCipher(key);
  auto xof = Botan::XOF::create_or_throw("SHAKE-256");
  // The label is absorbed before the key, with nothing between them; another order gives a
  // different stream.
  xof->update(testing::Ascii("KORVEX-v3-key-schedule"));
  xof->update(key);
  std::vector<uint8_t> raw(1216 + 16);
  xof->output(raw);
  const uint8_t* rk = detail::CipherAccess::expKey(*c);
  EXPECT_EQ(std::memcmp(rk, raw.data(), 1216), 0);
  // Round key 18 ends exactly at output byte 1215: the schedule takes no more.
  EXPECT_EQ(std::memcmp(rk + 64 * 18, raw.data() + 1152, 64), 0);
  // The bit-sliced copy holds the same round keys.
  for (int r = 0; r < 19; r++) {
    uint8_t back[64];
    // Each round key takes eight 64-bit planes, hence the step of 8 words against 64 bytes in rk.
    detail::unsliceBlock(back, detail::CipherAccess::slicedKey(*c) + 8 * r);
    EXPECT_EQ(std::memcmp(back, rk + 64 * r, 64), 0) << "round key " << r;
  }
}

TEST(KeyScheduleTest, KeyLengths) {
  for (size_t n : {0u, 1u, 32u, 63u, 65u, 128u}) {
    auto c = NewCipher(std::vector<uint8_t>(n));
    ASSERT_FALSE(c.ok()) << n;
    EXPECT_EQ(c.error().Message(), "korvex: key must be exactly 64 bytes");
  }
  EXPECT_TRUE(NewCipher(std::vector<uint8_t>(64)).ok()) << "the all-zero key is a valid key";
}

TEST(SliceTest, PlaneLayoutAndRoundTrip) {
  testing::Rng rng(7);
  uint8_t block[64], back[64];
  rng.Fill(block, 64);
  uint64_t planes[8];
  detail::sliceBlock(planes, block);
  for (int k = 0; k < 64; k++) {
    const int row = k % 8, col = k / 8;
    for (int b = 0; b < 8; b++) {
      // Bytes are laid out column by column, and bit b of byte k goes to planes[b]. Byte 10 is row
      // 2, column 1, so its bits sit at position 8 * 2 + 1 = 17.
      ASSERT_EQ((planes[b] >> (8 * row + col)) & 1, static_cast<uint64_t>((block[k] >> b) & 1));
    }
  }
  detail::unsliceBlock(back, planes);
  EXPECT_EQ(std::memcmp(block, back, 64), 0);
}

TEST(CipherTest, ZeroizeClearsAllRoundKeys) {
  auto c = MustCipher(std::vector<uint8_t>(64, 0x5A));
  c->Zeroize();
  const uint8_t* rk = detail::CipherAccess::expKey(*c);
  // The sliced keys are 19 * 8 words of 8 bytes, again 1216 bytes, so one loop covers both copies.
  const auto* sk = reinterpret_cast<const uint8_t*>(detail::CipherAccess::slicedKey(*c));
  for (size_t i = 0; i < 1216; i++) {
    ASSERT_EQ(rk[i], 0) << i;
    ASSERT_EQ(sk[i], 0) << i;
  }
  EXPECT_EQ(c->BlockSize(), 64u);
}

class CipherPathTest : public ::testing::TestWithParam<Path> {};

TEST_P(CipherPathTest, InPlaceEqualsSeparateAndLongBuffersAreRespected) {
  // Encrypt takes no path argument, so the path has to be set before the first call.
  PathScope scope(GetParam());
  testing::Rng rng(11);
  auto c = MustCipher(rng.Bytes(64));
  std::vector<uint8_t> src = rng.Bytes(100);
  std::vector<uint8_t> dst(100, 0xEE);
  c->Encrypt(dst, src);
  for (size_t i = 64; i < 100; i++) EXPECT_EQ(dst[i], 0xEE) << "byte " << i << " past the block was written";
  std::vector<uint8_t> changedTail = src;
  for (size_t i = 64; i < 100; i++) changedTail[i] ^= 0xFF;
  std::vector<uint8_t> dst2(64);
  c->Encrypt(dst2, changedTail);
  EXPECT_TRUE(std::equal(dst2.begin(), dst2.end(), dst.begin())) << "bytes past the block were read";
  std::vector<uint8_t> inPlace = src;
  // Exactly equal input and output spans are accepted, unlike the shifted ones in UsageFaults.
  c->Encrypt(inPlace, inPlace);
  EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + 64, inPlace.begin()));
}

std::string PathTestName(const ::testing::TestParamInfo<Path>& param) {
  std::string n = detail::pathName(param.param);
  for (auto& ch : n) {
    // GoogleTest does not accept a dash in a parameterized test name.
    if (ch == '-') ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Paths, CipherPathTest,
                         ::testing::ValuesIn(detail::availablePaths().begin(), detail::availablePaths().end()),
                         PathTestName);

using CipherDeathTest = ::testing::Test;

TEST(CipherDeathTest, UsageFaults) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto c = MustCipher(std::vector<uint8_t>(64, 1));
  std::vector<uint8_t> buf(200);
  // Input is checked first, then output, then overlap.
  EXPECT_DEATH(c->Encrypt(std::span(buf).first(10), std::span(buf).subspan(100, 63)),
               "korvex: input not full block");
  // The two spans are disjoint and the input is 64 bytes, so the short output is the sole fault.
  EXPECT_DEATH(c->Encrypt(std::span(buf).first(63), std::span(buf).subspan(100, 64)),
               "korvex: output not full block");
  EXPECT_DEATH(c->Encrypt(std::span(buf).subspan(1, 64), std::span(buf).first(64)),
               "korvex: invalid buffer overlap");
  // The output ends at byte 63 and the input begins there, so one shared byte is enough.
  EXPECT_DEATH(c->Encrypt(std::span(buf).first(64), std::span(buf).subspan(63, 64)),
               "korvex: invalid buffer overlap");
  // Adjacent windows do not overlap.
  c->Encrypt(std::span(buf).first(64), std::span(buf).subspan(64, 64));
}

}  // namespace
}  // namespace korvex
