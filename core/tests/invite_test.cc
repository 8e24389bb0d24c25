// Known answers of the invitation derivations, and the link fragment's forms.
#include "core/invite.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "core/tests/room_testing.h"

namespace core {
namespace {

namespace sc = securechannel;
using testing::Alice;
using testing::Bob;

std::string Hex(std::span<const uint8_t> b) { return qm::HexEncode(b); }

// Fixed inputs: Alice's and Bob's identities (FixedIdentity 11 and 12), a
// secret of sixteen 0x07 bytes and a binding of 64 bytes 0..63.
sc::Bytes Binding(uint8_t start = 0) {
  // The size must be set before the loop, which fills by index. `start` shifts every byte, so
  // Binding(1) runs 1..64 and differs from Binding() at each position while keeping the same
  // length.
  sc::Bytes b(64);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(Invite, KnownAnswers) {
  const sc::SecretBytes secret(kInviteSecretSize, 7);
  // The expected texts are literals, not computed here, so a changed derivation fails even where
  // making and checking a value still agree with each other. The 32 hex digits are a 16-byte
  // commitment, and the 64 below are a 32-byte proof.
  EXPECT_EQ(Hex(IdentityCommitment(Alice()->Public())), "e8f5eae1a686afa9214e6e014c39a198");
  EXPECT_EQ(Hex(InviteProof(secret, Binding())), "f1a42a620dfb26b7c72909c3ebd8c7476a31415bb37ba0da74c4ccd4169324a8");
  EXPECT_EQ(SafetyCode(Alice()->Public(), Bob()->Public()), "34451 26513 96894 67442 70405 47714 67756 31662");
}

TEST(Invite, AProofHoldsForItsSecretAndSessionOnly) {
  const sc::SecretBytes secret(kInviteSecretSize, 7);
  const sc::Bytes proof = InviteProof(secret, Binding());
  // Asserted rather than expected, because the steps below index byte 31 and take the first 31
  // bytes.
  ASSERT_EQ(proof.size(), kInviteProofSize);
  EXPECT_TRUE(CheckInviteProof(secret, Binding(), proof));
  EXPECT_FALSE(CheckInviteProof(secret, Binding(1), proof)) << "replayed into another session";
  EXPECT_FALSE(CheckInviteProof(sc::SecretBytes(kInviteSecretSize, 8), Binding(), proof)) << "another link's secret";
  sc::Bytes flipped = proof;
  // Flips one bit of the last byte, so a comparison that skipped the tail would be caught.
  flipped[31] ^= 1;
  EXPECT_FALSE(CheckInviteProof(secret, Binding(), flipped));
  // A correct but shortened proof must fail too: the length counts, not just the bytes present.
  EXPECT_FALSE(CheckInviteProof(secret, Binding(), std::span(proof).first(31)));
  EXPECT_FALSE(CheckInviteProof(secret, Binding(), {}));
}

TEST(Invite, TheSafetyCodeIsTheSameFromBothSidesAndDiffersPerPair) {
  const std::string ab = SafetyCode(Alice()->Public(), Bob()->Public());
  EXPECT_EQ(ab, SafetyCode(Bob()->Public(), Alice()->Public()));
  EXPECT_NE(ab, SafetyCode(Alice()->Public(), testing::Mallory()->Public()));
  // Eight groups of five digits and the seven spaces between them make 47 characters; SafetyDigits
  // drops the spaces and leaves 40.
  EXPECT_EQ(ab.size(), 8u * 5 + 7);
  EXPECT_EQ(SafetyDigits(ab).size(), 40u);
  EXPECT_EQ(SafetyDigits(" 12 345-67\n"), "1234567");
}

TEST(Invite, FragmentsOfInvitationsAndOfPlainRooms) {
  const Commitment c = IdentityCommitment(Alice()->Public());
  const sc::SecretBytes secret(kInviteSecretSize, 7);
  const std::string f = FormatInviteFragment("k7m2p9q4r8s3t6v", c, secret);
  // Each field is a "~" and 22 base64url characters, since 128 bits at six per character round up
  // to 22. With the 15-character room that gives 15 + 46 = 61.
  EXPECT_EQ(f.size(), 15u + 2 * 23);
  InviteLink link = ParseInviteFragment(f);
  EXPECT_EQ(link.room, "k7m2p9q4r8s3t6v");
  ASSERT_TRUE(link.commitment);
  EXPECT_EQ(*link.commitment, c);
  EXPECT_EQ(link.secret, secret);

  // 22 characters carry 132 bits, so the last one has four spare bits that must be zero. Ending a
  // field in "B" (value 1) sets the lowest of them.
  const std::string field = Base64Url(c);
  // Anything else is a plain room named by the whole fragment.
  for (const std::string& plain : {std::string("k7m2p9q4r8s3t6v"), std::string(""),
                                   "~" + field + "~" + field,                       // no room
                                   "room~" + field + "~" + field.substr(1),          // a field too short
                                   "room~" + field + "~" + field.substr(1) + "=",   // not base64url
                                   "room~" + field + "-" + field,                    // wrong separator
                                   "room~" + field.substr(0, 21) + "B~" + field}) {  // bits past 128 set
    SCOPED_TRACE(plain);
    InviteLink l = ParseInviteFragment(plain);
    EXPECT_EQ(l.room, plain);
    // A good first field is not kept when the second one is malformed: the link is taken whole or
    // not at all.
    EXPECT_FALSE(l.commitment);
    EXPECT_TRUE(l.secret.empty());
  }
}

}  // namespace
}  // namespace core
