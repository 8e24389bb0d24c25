// Every fast path against the reference: round steps, whole blocks under random keys, and the CTR keystream.
#include <gtest/gtest.h>

#include <cstring>

#include "korvex/aead.h"
#include "korvex/internal.h"
#include "korvex/sliced_impl.h"
#include "korvex/tests/test_util.h"

namespace korvex {
namespace {

using detail::Path;
using testing::Rng;

// Runs each available path other than Reference against the reference code and expects equal
// bytes. The sliced round steps are compared on their own, then whole batches through
// encryptBlocks, the counter keystream through xorKeyStream, and complete Seal and Open calls.
// FastPaths supplies the parameter for EquivalenceTest, so that suite repeats for each path.
// encryptBlocks and xorKeyStream take the path as an argument, while Seal and Open follow the one
// set by PathScope.
std::vector<Path> FastPaths() {
  std::vector<Path> out;
  for (Path p : detail::availablePaths()) {
    if (p != Path::Reference) out.push_back(p);
  }
  return out;
}

std::string Name(const ::testing::TestParamInfo<Path>& info) {
  std::string n = detail::pathName(info.param);
  for (auto& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

// Applies a reference state step and the bit-sliced step to the same
// random blocks and compares.
template <class RefStep, class SlicedStep>
void CompareStep(RefStep ref, SlicedStep sliced) {
  // Both sides start from the same bytes and are converted back to bytes before comparing, since
  // State and the planes arrange the bits differently.
  Rng rng(99);
  for (int t = 0; t < 200; t++) {
    uint8_t block[64], want[64], got[64];
    rng.Fill(block, 64);
    detail::State s;
    detail::bytesToState(s, block);
    ref(s);
    detail::stateToBytes(want, s);
    uint64_t planes[8];
    detail::sliceBlock(planes, block);
    sliced(planes);
    detail::unsliceBlock(got, planes);
    ASSERT_EQ(std::memcmp(want, got, 64), 0) << "trial " << t;
  }
}

TEST(SlicedStepTest, SubBytesCircuitIsTheSboxOnAllInputs) {
  // Four blocks of 64 consecutive values cover all 256 inputs.
  for (int base = 0; base < 256; base += 64) {
    uint8_t block[64], got[64];
    for (int i = 0; i < 64; i++) block[i] = static_cast<uint8_t>(base + i);
    uint64_t planes[8];
    detail::sliceBlock(planes, block);
    detail::slSubBytes<uint64_t>(planes);
    detail::unsliceBlock(got, planes);
    for (int i = 0; i < 64; i++) ASSERT_EQ(got[i], detail::subByte(block[i])) << base + i;
  }
}

TEST(SlicedStepTest, ShiftRowsAndMixColumnsMatchTheReference) {
  CompareStep([](detail::State& s) { detail::encShiftRows(s); },
              [](uint64_t* p) { detail::slShiftRows<uint64_t>(p); });
  CompareStep([](detail::State& s) { detail::mixColumns(s); },
              [](uint64_t* p) { detail::slMixColumns<uint64_t>(p); });
}

class EquivalenceTest : public ::testing::TestWithParam<Path> {};

TEST_P(EquivalenceTest, RandomKeysAndBlocks) {
  // The path's value enters the seed, so paths get different keys: value 2 gives seed 2001.
  Rng rng(static_cast<uint64_t>(GetParam()) * 1000 + 1);
  // 2000 keys with one block each, then batches of every size up to 19
  // blocks so that partial lane groups and the 8-block interleave are hit.
  for (int t = 0; t < 2000; t++) {
    auto c = std::move(NewCipher(rng.Bytes(64)).value());
    uint8_t in[64], want[64], got[64];
    rng.Fill(in, 64);
    detail::encryptBlocks(*c, Path::Reference, want, in, 1);
    detail::encryptBlocks(*c, GetParam(), got, in, 1);
    ASSERT_EQ(std::memcmp(want, got, 64), 0) << "key " << t;
  }
  // 19 blocks are two groups of 8 and 3 left over.
  for (size_t n = 1; n <= 19; n++) {
    auto c = std::move(NewCipher(rng.Bytes(64)).value());
    auto in = rng.Bytes(64 * n);
    std::vector<uint8_t> want(64 * n), got(64 * n);
    detail::encryptBlocks(*c, Path::Reference, want.data(), in.data(), n);
    detail::encryptBlocks(*c, GetParam(), got.data(), in.data(), n);
    ASSERT_EQ(want, got) << n << " blocks";
    // In place comes last because it overwrites the input that the earlier calls read.
    detail::encryptBlocks(*c, GetParam(), in.data(), in.data(), n);
    ASSERT_EQ(want, in) << n << " blocks in place";
  }
}

// The keystream written out the long way: one reference block per counter
// value, the counter incremented as a 512-bit big-endian number.
std::vector<uint8_t> SlowKeyStream(const Cipher& c, std::vector<uint8_t> ctr, size_t len) {
  std::vector<uint8_t> out;
  while (out.size() < len) {
    uint8_t ks[64];
    detail::encryptBlocks(c, Path::Reference, ks, ctr.data(), 1);
    out.insert(out.end(), ks, ks + 64);
    unsigned carry = 1;
    for (int i = 63; i >= 0; i--) {
      // v is at most 255 + 1, so the carry stays 0 or 1. Ending bytes 00 FF become 01 00. A carry
      // out of byte 0 is dropped, which wraps the counter to zero.
      const unsigned v = ctr[i] + carry;
      ctr[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  // Whole blocks were appended, so the last one is cut to len.
  out.resize(len);
  return out;
}

TEST_P(EquivalenceTest, KeyStreamAcrossCounterCarriesAndPartialBlocks) {
  Rng rng(5);
  auto c = std::move(NewCipher(rng.Bytes(64)).value());
  struct Case {
    const char* name;
    size_t trailingFF;  // low counter bytes set to 0xff-ish so carries happen early
    size_t len;
  };
  const Case cases[] = {
      {"no carry, partial block", 0, 100},
      {"carry out of byte 63", 1, 64 * 3 + 5},
      {"carry through three bytes", 3, 64 * 40 + 1},
      {"carry into the nonce half", 32, 64 * 2},
      {"wrap of the whole block", 64, 64 * 3 + 63},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> ctr = rng.Bytes(64);
    for (size_t i = 0; i < tc.trailingFF; i++) ctr[63 - i] = 0xFF;
    // In the wrap case the four blocks use counters ending in FE, FF, 00 and 01, with the third
    // all zeros.
    if (tc.trailingFF > 0) ctr[63] = 0xFE;  // two blocks before the carry
    const auto want = SlowKeyStream(*c, ctr, tc.len);
    // XOR with zero input leaves the bare keystream in got.
    std::vector<uint8_t> zeros(tc.len), got(tc.len);
    auto ctrCopy = ctr;
    detail::xorKeyStream(*c, GetParam(), ctrCopy.data(), zeros.data(), got.data(), tc.len);
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST_P(EquivalenceTest, SealMatchesTheReferenceForManyLengths) {
  Rng rng(17);
  // Lengths run from 0 to 592 in steps of 37, and n % 5 gives AD lengths 0, 2, 4, 1, 3 in turn.
  for (size_t n = 0; n < 600; n += 37) {
    const auto key = rng.Bytes(64), nonce = rng.Bytes(32), pt = rng.Bytes(n), ad = rng.Bytes(n % 5);
    auto a = std::move(NewAEAD(key).value());
    std::vector<uint8_t> want, got;
    {
      testing::PathScope scope(Path::Reference);
      want = a->Seal({}, nonce, pt, ad);
    }
    {
      testing::PathScope scope(GetParam());
      got = a->Seal({}, nonce, pt, ad);
      // The fast path opens what the reference sealed, so decryption is checked separately from
      // sealing.
      auto opened = a->Open({}, nonce, want, ad);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(opened.value(), pt);
    }
    ASSERT_EQ(got, want) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(FastPaths, EquivalenceTest, ::testing::ValuesIn(FastPaths()), Name);

}  // namespace
}  // namespace korvex
