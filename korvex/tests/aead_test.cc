// Tests of the AEAD: subkey lengths, sealing layout, tamper detection, buffer rules and usage faults.
#include <gtest/gtest.h>

#include <cstring>

#include "korvex/aead.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

namespace korvex {
namespace {

using testing::Rng;

// Checks an AEAD through Seal and Open, with a new object for each test built from a fixed key,
// nonce and associated data. The tampering tests seal a message, change one input and expect Open
// to refuse it. The buffer tests pass input that lies inside dst, so they take pointers before
// moving a vector and rely on the move keeping its storage. Faults that end the process are run as
// death tests.
class AeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rng rng(42);
    key_ = rng.Bytes(64);
    nonce_ = rng.Bytes(32);
    ad_ = testing::Ascii("header");
    aead_ = std::move(NewAEAD(key_).value());
  }
  std::vector<uint8_t> key_, nonce_, ad_;
  std::unique_ptr<AEAD> aead_;
};

TEST_F(AeadTest, KeyLengths) {
  // 64 is the one accepted length; 63 and 65 sit on either side of it. A bad length is returned as
  // an error value.
  for (size_t n : {0u, 32u, 63u, 65u}) {
    auto a = NewAEAD(std::vector<uint8_t>(n));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), "korvex: AEAD key must be exactly 64 bytes");
  }
}

TEST_F(AeadTest, LengthsAndRoundTrip) {
  // Lengths on both sides of multiples of 32 and 64 cover empty, partial and full last blocks;
  // 4096 + 5 leaves five bytes over.
  for (size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4096u + 5}) {
    const auto pt = Rng(n).Bytes(n);
    auto sealed = aead_->Seal({}, nonce_, pt, ad_);
    ASSERT_EQ(sealed.size(), n + 32) << n;
    auto opened = aead_->Open({}, nonce_, sealed, ad_);
    ASSERT_TRUE(opened.ok()) << n << ": " << opened.error().Message();
    EXPECT_EQ(opened.value(), pt);
    // Empty AD is valid and different from the "header" AD.
    auto noAd = aead_->Seal({}, nonce_, pt, {});
    EXPECT_TRUE(aead_->Open({}, nonce_, noAd, {}).ok());
    EXPECT_FALSE(aead_->Open({}, nonce_, noAd, ad_).ok());
  }
}

TEST_F(AeadTest, ShortSealedAndNonceLengthAreErrorsFromOpen) {
  // 31 bytes cannot hold the 32-byte tag, and the caller gets the same error as for a wrong tag.
  auto r = aead_->Open({}, nonce_, std::vector<uint8_t>(31), ad_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "korvex: message authentication failed");
  EXPECT_TRUE(r.error().Is(ErrMessageAuthentication()));
  auto sealed = aead_->Seal({}, nonce_, std::vector<uint8_t>(10), ad_);
  // sealed is valid, so the nonce length alone causes the error. Open returns it, while Seal ends
  // the process for the same mistake.
  for (size_t n : {0u, 31u, 33u, 64u}) {
    auto bad = aead_->Open({}, std::vector<uint8_t>(n), sealed, ad_);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "korvex: incorrect nonce length given to AEAD");
  }
}

TEST_F(AeadTest, EverySingleBitFlipIsRejected) {
  const auto pt = testing::Ascii("attack at dawn");
  const auto sealed = aead_->Seal({}, nonce_, pt, ad_);
  auto expectRejected = [&](const std::vector<uint8_t>& n, const std::vector<uint8_t>& s,
                            const std::vector<uint8_t>& a, const char* what, size_t bit) {
    // A failed ASSERT returns from this lambda only, so the caller's loop goes on to the next bit.
    auto r = aead_->Open({1, 2, 3}, n, s, a);
    ASSERT_FALSE(r.ok()) << what << " bit " << bit;
    EXPECT_EQ(r.error().Message(), "korvex: message authentication failed");
  };
  // The 14-byte plaintext seals to 46 bytes, or 368 bits: 0 to 111 are ciphertext and 112 to 367
  // are tag. Bit 115 is bit 3 of byte 14.
  for (size_t bit = 0; bit < sealed.size() * 8; bit++) {
    auto s = sealed;
    s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expectRejected(nonce_, s, ad_, bit < pt.size() * 8 ? "ciphertext" : "tag", bit);
  }
  for (size_t bit = 0; bit < nonce_.size() * 8; bit++) {
    auto n = nonce_;
    n[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expectRejected(n, sealed, ad_, "nonce", bit);
  }
  for (size_t bit = 0; bit < ad_.size() * 8; bit++) {
    auto a = ad_;
    a[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expectRejected(nonce_, sealed, a, "ad", bit);
  }
}

TEST_F(AeadTest, MovingBytesAcrossTheAdCiphertextBoundaryIsRejected) {
  // Seal so that AD || C is the same byte string in both readings.
  const auto pt = testing::Ascii("payload");
  auto sealed = aead_->Seal({}, nonce_, pt, ad_);
  // The r of header moves to the front of the sealed message, so AD || C keeps its bytes and the
  // tag stays last. Rejection therefore needs a tag that depends on where the AD ends.
  std::vector<uint8_t> shiftedAd(ad_.begin(), ad_.end() - 1);
  std::vector<uint8_t> shiftedSealed;
  shiftedSealed.push_back(ad_.back());
  shiftedSealed.insert(shiftedSealed.end(), sealed.begin(), sealed.end());
  EXPECT_FALSE(aead_->Open({}, nonce_, shiftedSealed, shiftedAd).ok());
}

TEST_F(AeadTest, OtherKeyFails) {
  auto sealed = aead_->Seal({}, nonce_, testing::Ascii("x"), ad_);
  auto other = key_;
  other[63] ^= 1;
  auto b = std::move(NewAEAD(other).value());
  EXPECT_FALSE(b->Open({}, nonce_, sealed, ad_).ok());
}

TEST_F(AeadTest, DstPrefixIsKept) {
  const std::vector<uint8_t> prefix = {9, 8, 7};
  const auto pt = Rng(5).Bytes(70);
  auto plain = aead_->Seal({}, nonce_, pt, ad_);
  auto withPrefix = aead_->Seal(prefix, nonce_, pt, ad_);
  ASSERT_EQ(withPrefix.size(), 3 + plain.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), withPrefix.begin()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), withPrefix.begin() + 3));
  auto opened = aead_->Open(prefix, nonce_, plain, ad_);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::vector<uint8_t>(opened.value().begin(), opened.value().begin() + 3), prefix);
  EXPECT_EQ(std::vector<uint8_t>(opened.value().begin() + 3, opened.value().end()), pt);
}

TEST_F(AeadTest, InputInsideDstSurvivesGrowth) {
  // The plaintext is dst's own prefix and dst must grow: the old storage has
  // to stay readable until the output is written.
  auto buf = Rng(8).Bytes(200);
  // Seal needs 200 + 150 + 32 = 382 bytes, so spare capacity is dropped to make it grow the
  // buffer.
  buf.shrink_to_fit();
  const auto expect = aead_->Seal({}, nonce_, std::span(buf).first(150), ad_);
  const std::span<const uint8_t> pt(buf.data(), 150);
  // The move hands over the storage without relocating it, so pt still points at live bytes inside
  // dst.
  auto out = aead_->Seal(std::move(buf), nonce_, pt, ad_);
  ASSERT_EQ(out.size(), 200 + 150 + 32u);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin() + 200));
}

TEST_F(AeadTest, InPlaceEqualsSeparate) {
  const auto pt = Rng(9).Bytes(130);
  const auto separate = aead_->Seal({}, nonce_, pt, ad_);
  // Plaintext placed in dst's spare capacity exactly where the output goes.
  std::vector<uint8_t> dst;
  // Reserving 10 + 130 + 32 = 172 bytes up front means neither assign nor the sealed output needs
  // a new allocation.
  dst.reserve(10 + pt.size() + 32);
  dst.assign(10, 0xAB);
  std::memcpy(dst.data() + 10, pt.data(), pt.size());
  const uint8_t* storage = dst.data();
  auto inPlace = aead_->Seal(std::move(dst), nonce_, std::span<const uint8_t>(storage + 10, pt.size()), ad_);
  EXPECT_EQ(inPlace.data(), storage) << "spare capacity must be reused";
  EXPECT_TRUE(std::equal(separate.begin(), separate.end(), inPlace.begin() + 10));

  std::vector<uint8_t> sealedBuf;
  sealedBuf.reserve(separate.size());
  sealedBuf.assign(separate.begin(), separate.end());
  const uint8_t* s = sealedBuf.data();
  std::vector<uint8_t> empty = std::move(sealedBuf);
  // clear sets the size to zero but keeps the allocation, so s still points at the sealed bytes
  // and Open writes where it reads.
  empty.clear();
  auto opened = aead_->Open(std::move(empty), nonce_, std::span<const uint8_t>(s, separate.size()), ad_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened.value(), pt);
}

TEST_F(AeadTest, SameNonceXorsToPlaintextXor) {
  const auto p1 = Rng(1).Bytes(200), p2 = Rng(2).Bytes(200);
  const auto c1 = aead_->Seal({}, nonce_, p1, ad_), c2 = aead_->Seal({}, nonce_, p2, ad_);
  // Equal key and nonce give equal keystream, which cancels in c1 ^ c2. The loop stops before the
  // 32 tag bytes, where this does not hold.
  for (size_t i = 0; i < 200; i++) ASSERT_EQ(c1[i] ^ c2[i], p1[i] ^ p2[i]) << i;
}

TEST_F(AeadTest, ZeroizeClearsBothSubkeys) {
  aead_->Zeroize();
  for (uint8_t b : detail::CipherAccess::kMac(*aead_)) ASSERT_EQ(b, 0);
  const uint8_t* rk = detail::CipherAccess::expKey(detail::CipherAccess::block(*aead_));
  for (size_t i = 0; i < 1216; i++) ASSERT_EQ(rk[i], 0);
}

using AeadDeathTest = AeadTest;

// A dst of one byte with room to spare, holding input at byte offset at.
std::vector<uint8_t> BufferWithInputAt(const std::vector<uint8_t>& input, size_t at) {
  std::vector<uint8_t> buf;
  // The extra 100 bytes keep Seal from reallocating, which would move the output away from the
  // input and hide the overlap.
  buf.reserve(at + input.size() + 100);
  buf.assign(1, 0);
  // Bytes past size() survive a move or elision but not a copy, so callers must move the buffer
  // on.
  std::memcpy(buf.data() + at, input.data(), input.size());
  return buf;
}

TEST_F(AeadDeathTest, UsageFaults) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto pt = Rng(3).Bytes(40);
  for (size_t n : {31u, 33u}) {
    EXPECT_DEATH(aead_->Seal({}, std::vector<uint8_t>(n), pt, ad_),
                 "korvex: incorrect nonce length given to AEAD");
  }
  // The output region starts at byte 1 of dst; input one byte before or
  // after it overlaps without starting at the same address.
  for (size_t at : {0u, 2u}) {
    auto dst = BufferWithInputAt(pt, at);
    const std::span<const uint8_t> in(dst.data() + at, pt.size());
    EXPECT_DEATH(aead_->Seal(std::move(dst), nonce_, in, ad_), "korvex: invalid buffer overlap");
  }

  // Open checks the overlap only once the tag has verified: a forged input
  // in the same position is just an authentication failure.
  const auto sealed = aead_->Seal({}, nonce_, pt, ad_);
  auto forged = sealed;
  forged[0] ^= 1;
  auto fbuf = BufferWithInputAt(forged, 2);
  const std::span<const uint8_t> fin(fbuf.data() + 2, forged.size());
  // This runs in the test process itself: an overlap check ahead of the tag check would end the
  // run here instead of returning an error.
  auto r = aead_->Open(std::move(fbuf), nonce_, fin, ad_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "korvex: message authentication failed");
  auto obuf = BufferWithInputAt(sealed, 2);
  const std::span<const uint8_t> oin(obuf.data() + 2, sealed.size());
  EXPECT_DEATH((void)aead_->Open(std::move(obuf), nonce_, oin, ad_), "korvex: invalid buffer overlap");
}

}  // namespace
}  // namespace korvex
