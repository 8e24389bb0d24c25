// Invitation links and first-contact proofs: the inviter's identity commitment and one-time secret in a link's
// fragment, the joiner's proof of the secret bound to one session, and the safety code people compare in person.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "securechannel/identity.h"

namespace core {

inline constexpr size_t kCommitmentSize = 16;   // 128 bits of a hash of the inviter's whole public identity
inline constexpr size_t kInviteSecretSize = 16;  // 128 bits, fresh per invitation
inline constexpr size_t kInviteProofSize = 32;
// Base64url of 16 bytes, without padding.
inline constexpr size_t kInviteFieldChars = 22;
// Between the room and the two fields of an invitation fragment: never in a
// generated room code and needs no escaping in a URL.
inline constexpr char kInviteSeparator = '~';

inline constexpr std::string_view kCommitmentLabel{"QMX1 identity commitment\0", 25};
inline constexpr std::string_view kProofLabel{"QMX1 invitation proof\0", 22};
inline constexpr std::string_view kSafetyLabel{"QMX1 safety code\0", 17};

using Commitment = std::array<uint8_t, kCommitmentSize>;

// SHA-512(kCommitmentLabel || the identity's 1604-byte public encoding), first 16 bytes.
Commitment IdentityCommitment(const securechannel::PublicIdentity& id);

// HMAC-SHA-512(key = secret, kProofLabel || binding), first 32 bytes. The
// binding is the session's final transcript hash (Channel::Binding), so a
// proof holds for one session only and says nothing about the secret.
securechannel::Bytes InviteProof(std::span<const uint8_t> secret, std::span<const uint8_t> binding);
// Compared in constant time.
bool CheckInviteProof(std::span<const uint8_t> secret, std::span<const uint8_t> binding,
                      std::span<const uint8_t> proof);

// What a link's fragment names: a room and, for an invitation, the inviter's
// commitment and the secret.
struct InviteLink {
  std::string room;
  std::optional<Commitment> commitment;  // absent: a plain room link
  securechannel::SecretBytes secret;     // empty for a plain room link
};

// "<room>~<commitment>~<secret>" (base64url, no padding). A fragment of any
// other shape is a plain room, as links always were.
std::string FormatInviteFragment(std::string_view room, const Commitment& c, std::span<const uint8_t> secret);
InviteLink ParseInviteFragment(std::string_view fragment);

std::string Base64Url(std::span<const uint8_t> b);
// Exactly kInviteFieldChars characters of the base64url alphabet decoding to 16 bytes, else nothing.
std::optional<securechannel::Bytes> DecodeInviteField(std::string_view text);

// The safety code of two identities, the same whichever is named first:
// SHA-512(kSafetyLabel || lp(lower) || lp(higher)) over the two public
// encodings ordered bytewise; the first 40 bytes as eight groups of five
// digits (each five bytes, big-endian, modulo 100000), joined by spaces.
// Eight groups hold about 132 bits.
std::string SafetyCode(const securechannel::PublicIdentity& a, const securechannel::PublicIdentity& b);
// The code as a person may type or a scanner may read it: digits only.
std::string SafetyDigits(std::string_view code);

}  // namespace core
