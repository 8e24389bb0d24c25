// Known-answer tests: the independent vectors and this package's regression fixture, on every path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "korvex/aead.h"
#include "korvex/cipher.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

namespace korvex {
namespace {

using detail::Path;
using json = nlohmann::json;
using testing::Ascii;
using testing::FromHex;
using testing::ParseInput;
using testing::PathScope;

// Checks the cipher and the AEAD against two JSON files: vectors from an independent source, and
// the fixture recorded from the reference path. One test replays the rounds step by step to locate
// a mismatch. The parameterized tests run once per available path, holding a PathScope so that the
// calls in their body use that path and the former one returns afterwards.
json Load(const char* name) {
  return json::parse(testing::ReadFile(std::string(KORVEX_TESTDATA_DIR) + "/" + name));
}

// Test names in gtest may hold only letters, digits and underscores, so the dashes of a path name
// have to be replaced.
std::string PathTestName(const ::testing::TestParamInfo<Path>& info) {
  std::string n = detail::pathName(info.param);
  for (auto& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

// Replays the rounds with the reference steps and returns the state after
// each addRoundKey, so a mismatch names the first wrong round.
std::vector<std::vector<uint8_t>> ReferenceRounds(const Cipher& c, const std::vector<uint8_t>& in) {
  // Points at the cipher's own expanded key: 19 round keys of 64 bytes, with round r at offset 64
  // * r.
  const uint8_t* rk = detail::CipherAccess::expKey(c);
  detail::State s;
  detail::bytesToState(s, in.data());
  std::vector<std::vector<uint8_t>> states;
  // Loads the round key through the same byte-to-state mapping as the input, so the XOR lines up
  // cell by cell whatever layout State has. The state is then saved as bytes, the form the vector
  // file uses.
  auto addKey = [&](int r) {
    detail::State k;
    detail::bytesToState(k, rk + 64 * r);
    for (int i = 0; i < 8; i++) {
      for (int j = 0; j < 8; j++) s[i][j] ^= k[i][j];
    }
    std::vector<uint8_t> out(64);
    detail::stateToBytes(out.data(), s);
    states.push_back(out);
  };
  // The whitening key counts as round 0, so the result has 19 entries and states[r] belongs to
  // round r.
  addKey(0);
  for (int r = 1; r <= 18; r++) {
    for (auto& row : s) {
      for (auto& b : row) b = detail::subByte(b);
    }
    detail::encShiftRows(s);
    // The last round has no MixColumns; running it there would spoil only the final state.
    if (r < 18) detail::mixColumns(s);
    addKey(r);
  }
  return states;
}

// Needs no path parameter, since ReferenceRounds calls the reference steps directly. The first and
// last round keys are compared before the states, which separates a key schedule error from an
// error in the rounds.
TEST(KnownAnswerTest, RoundByRound) {
  const json v = Load("korvex.json");
  for (const auto& tc : v["cipher"]) {
    if (!tc.contains("stateAfterRound")) continue;
    auto c = std::move(NewCipher(ParseInput(tc["key"])).value());
    const uint8_t* rk = detail::CipherAccess::expKey(*c);
    auto rk0 = FromHex(tc["roundKey0"]), rk18 = FromHex(tc["roundKey18"]);
    EXPECT_EQ(std::memcmp(rk, rk0.data(), 64), 0);
    EXPECT_EQ(std::memcmp(rk + 64 * 18, rk18.data(), 64), 0);
    auto states = ReferenceRounds(*c, ParseInput(tc["plaintext"]));
    // The sizes must agree before the loop indexes the expected states by r.
    ASSERT_EQ(states.size(), tc["stateAfterRound"].size());
    for (size_t r = 0; r < states.size(); r++) {
      // Stops at the first differing round, because an error there carries into the later ones and
      // would bury the useful message.
      ASSERT_EQ(states[r], FromHex(tc["stateAfterRound"][r])) << tc["name"] << " round " << r;
    }
  }
}

class VectorPathTest : public ::testing::TestWithParam<Path> {};

TEST_P(VectorPathTest, IndependentBlockVectors) {
  PathScope scope(GetParam());
  const json v = Load("korvex.json");
  for (const auto& tc : v["cipher"]) {
    auto c = std::move(NewCipher(ParseInput(tc["key"])).value());
    std::vector<uint8_t> out(64);
    c->Encrypt(out, ParseInput(tc["plaintext"]));
    EXPECT_EQ(out, FromHex(tc["ciphertext"])) << tc["name"];
  }
}

TEST_P(VectorPathTest, IndependentAeadVectors) {
  PathScope scope(GetParam());
  const json v = Load("korvex.json")["aead"];
  const auto key = ParseInput(v["key"]);
  const auto nonce = ParseInput(v["nonce"]);
  auto a = std::move(NewAEAD(key).value());
  // The subkeys: kMac directly, kEnc through the cipher it keys.
  EXPECT_EQ(std::vector<uint8_t>(detail::CipherAccess::kMac(*a).begin(), detail::CipherAccess::kMac(*a).end()),
            FromHex(v["kMac"]));
  // Compares whole key schedules, 19 * 64 = 1216 bytes: a cipher built from the expected kEnc must
  // expand to the same round keys as the one inside the AEAD.
  auto viaKEnc = std::move(NewCipher(FromHex(v["kEnc"])).value());
  EXPECT_EQ(std::memcmp(detail::CipherAccess::expKey(*viaKEnc),
                        detail::CipherAccess::expKey(detail::CipherAccess::block(*a)), 1216),
            0);
  for (const auto& tc : v["seals"]) {
    const auto pt = ParseInput(tc["plaintext"]);
    const auto ad = Ascii(tc["ad"]);
    auto sealed = a->Seal({}, nonce, pt, ad);
    EXPECT_EQ(sealed.size(), tc["sealedLength"].get<size_t>());
    EXPECT_EQ(sealed, FromHex(tc["sealed"])) << pt.size() << " bytes";
    auto opened = a->Open({}, nonce, sealed, ad);
    // Must be an assertion that ends the test, as the next line takes the value out of the result.
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened.value(), pt);
  }
}

// Only seals and encrypts; opening is covered by the independent vectors. On the reference path
// this shows that its output has not changed, on the others that they agree with it.
TEST_P(VectorPathTest, RegressionFixture) {
  PathScope scope(GetParam());
  const json v = Load("regression.json");
  for (const auto& tc : v["cipher"]) {
    auto c = std::move(NewCipher(FromHex(tc["key"])).value());
    std::vector<uint8_t> out(64);
    c->Encrypt(out, FromHex(tc["plaintext"]));
    EXPECT_EQ(out, FromHex(tc["ciphertext"]));
  }
  for (const auto& tc : v["aead"]) {
    auto a = std::move(NewAEAD(FromHex(tc["key"])).value());
    auto sealed = a->Seal({}, FromHex(tc["nonce"]), FromHex(tc["plaintext"]), FromHex(tc["ad"]));
    EXPECT_EQ(sealed, FromHex(tc["sealed"])) << tc["comment"];
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPathTest,
                         ::testing::ValuesIn(detail::availablePaths().begin(), detail::availablePaths().end()),
                         PathTestName);

}  // namespace
}  // namespace korvex
