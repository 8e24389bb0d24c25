// Tests of invitations on the command line: -new's link read back by the joiner, and what a link or code carries.
#include "chat/invitation.h"

#include <gtest/gtest.h>

#include "chat/options.h"
#include "core/invite.h"

namespace chat {
namespace {

using Side = core::RoomInvite::Side;

qm::Result<Options> parse(std::vector<std::string> args) {
  return ParseOptions(args, std::string("/cfg"), std::string("/home/u"));
}

// What -new prints is what the joiner needs: the relay, the room, this
// identity's commitment and the same secret.
TEST(Invitation, NewLinkReadsBackAsTheJoinersSide) {
  Botan::System_RNG rng;
  auto id = securechannel::NewIdentity(rng);
  ASSERT_TRUE(id.ok());
  core::RoomInvite mine = NewInvitation(rng, (*id)->Public());
  EXPECT_EQ(mine.side, Side::kInviter);
  EXPECT_EQ(mine.commitment, core::IdentityCommitment((*id)->Public()));
  ASSERT_EQ(mine.secret.size(), core::kInviteSecretSize);
  EXPECT_NE(NewInvitation(rng, (*id)->Public()).secret, mine.secret);

  std::string room = NewRoomCode(rng);
  std::string link = InvitationLink("wss://chat.example.org/ws", room, mine);
  // The page link with 2 x 23 characters more in its fragment.
  EXPECT_EQ(link.size(), std::string("https://chat.example.org/app#").size() + kRoomLength + 46);
  qm::Result<Options> o = parse({link});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->relay, "wss://chat.example.org/ws");
  EXPECT_EQ(o->room, room);
  EXPECT_EQ(o->invite.side, Side::kJoiner);
  EXPECT_EQ(o->invite.commitment, mine.commitment);
  EXPECT_EQ(o->invite.secret, mine.secret);
}

TEST(Invitation, WhatALinkOrCodeCarries) {
  core::Commitment c{};
  securechannel::SecretBytes secret(core::kInviteSecretSize);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xF0 + i);
  const std::string frag = core::FormatInviteFragment("k3m9x2p7qrt5vwz", c, secret);
  const std::string tilde = "%7E";
  std::string escaped = frag;
  for (size_t at = escaped.find('~'); at != std::string::npos; at = escaped.find('~', at)) {
    escaped.replace(at, 1, tilde);
  }
  struct Case {
    std::string arg, room;
    Side side;
  } cases[] = {
      {"http://127.0.0.1:8080/app#" + frag, "k3m9x2p7qrt5vwz", Side::kJoiner},
      {frag, "k3m9x2p7qrt5vwz", Side::kJoiner},  // pasted as a code
      {"  " + frag + " ", "k3m9x2p7qrt5vwz", Side::kJoiner},
      // A mail program that escaped the separators.
      {"https://x.org/app#" + escaped, "k3m9x2p7qrt5vwz", Side::kJoiner},
      // A room name with spaces keeps them; the invitation still comes off.
      {"https://x.org/app#my%20room" + frag.substr(15), "my room", Side::kJoiner},
      // Plain links and codes, as always.
      {"https://x.org/app#k3m9x2p7qrt5vwz", "k3m9x2p7qrt5vwz", Side::kNone},
      {"a~b~c", "a~b~c", Side::kNone},
      // A field cut short, or with a character outside base64url, is no
      // invitation: the whole text names a room nobody else is in.
      {frag.substr(0, frag.size() - 1), frag.substr(0, frag.size() - 1), Side::kNone},
      {frag.substr(0, frag.size() - 1) + "=", frag.substr(0, frag.size() - 1) + "=", Side::kNone},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    qm::Result<Options> o = parse({"-relay", "ws://127.0.0.1:1/ws", k.arg});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->room, k.room);
    EXPECT_EQ(o->invite.side, k.side);
    if (k.side == Side::kJoiner) {
      EXPECT_EQ(o->invite.commitment, c);
      EXPECT_EQ(o->invite.secret, secret);
    } else {
      EXPECT_TRUE(o->invite.secret.empty());
    }
  }
}

TEST(Invitation, SafetyCodeOption) {
  Botan::System_RNG rng;
  auto a = securechannel::NewIdentity(rng);
  auto b = securechannel::NewIdentity(rng);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string code = core::SafetyCode((*a)->Public(), (*b)->Public());
  EXPECT_EQ(core::SafetyDigits(code).size(), kSafetyCodeDigits);
  // As shown, as a person may type it, or as one run of digits.
  std::string dashed = code;
  for (char& ch : dashed) {
    if (ch == ' ') ch = '-';
  }
  for (const std::string& typed : {code, dashed, core::SafetyDigits(code), " " + code + "\n"}) {
    qm::Result<Options> o = parse({"-safety", typed, "r"});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->safety, core::SafetyDigits(code));
  }
  for (const std::string& bad : {code.substr(1), code + " 1", std::string("verified")}) {
    qm::Result<Options> o = parse({"-safety", bad, "r"});
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_EQ(o.error().Message(),
              "-safety wants the 40 digits of a safety code (eight groups of five), got \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace chat
