// Invitation commitments, proofs, fragments and safety codes.
#include "core/invite.h"

#include <botan_all.h>

#include <algorithm>

namespace core {

namespace sc = securechannel;

namespace {

// A character's position is its 6-bit value; encoding and decoding both rely on this order.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64UrlValue(char c) {
  const size_t at = kB64Url.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Feeds the length as four big-endian bytes before the data, so the border between two hashed
// fields is unambiguous. A length of 1604 goes in as 00 00 06 44.
void putLengthPrefixed(Botan::HashFunction& h, std::span<const uint8_t> b) {
  const uint32_t n = static_cast<uint32_t>(b.size());
  const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  h.update(len, 4);
  h.update(b.data(), b.size());
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Commitment IdentityCommitment(const sc::PublicIdentity& id) {
  auto h = Botan::HashFunction::create_or_throw("SHA-512");
  h->update(bytesOf(kCommitmentLabel));
  const sc::Bytes enc = id.marshalBinary();
  h->update(enc);
  const auto digest = h->final();
  Commitment c{};
  std::copy_n(digest.begin(), c.size(), c.begin());
  return c;
}

sc::Bytes InviteProof(std::span<const uint8_t> secret, std::span<const uint8_t> binding) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-512)");
  mac->set_key(secret.data(), secret.size());
  mac->update(bytesOf(kProofLabel));
  mac->update(binding.data(), binding.size());
  const auto tag = mac->final();
  return sc::Bytes(tag.begin(), tag.begin() + kInviteProofSize);
}

bool CheckInviteProof(std::span<const uint8_t> secret, std::span<const uint8_t> binding,
                      std::span<const uint8_t> proof) {
  // Checked first because the comparison below reads kInviteProofSize bytes from proof whatever
  // its real length.
  if (proof.size() != kInviteProofSize) return false;
  const sc::Bytes want = InviteProof(secret, binding);
  return Botan::constant_time_compare(want.data(), proof.data(), kInviteProofSize);
}

std::string Base64Url(std::span<const uint8_t> b) {
  std::string out;
  // The exact unpadded length, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Url[(v >> s) & 63]);
  }
  // One leftover byte gives two characters and two give three, with the unused low bits zero. A
  // single 0xFF becomes "_w" (values 63 and 48).
  if (const size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

// Because the leftover bits must be zero, the last character can only be A, Q, g or w.
std::optional<sc::Bytes> DecodeInviteField(std::string_view text) {
  if (text.size() != kInviteFieldChars) return std::nullopt;
  sc::Bytes out;
  out.reserve(kCommitmentSize);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64UrlValue(c);
    if (v < 0) return std::nullopt;
    // Old bits simply shift out of the top of acc. At most 12 low bits are still needed at this
    // point, so the unsigned wraparound loses nothing.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // 22 characters carry 132 bits: the last four must be zero, so that each
  // invitation has exactly one spelling.
  if ((acc & ((1u << bits) - 1)) != 0 || out.size() != kCommitmentSize) return std::nullopt;
  return out;
}

std::string FormatInviteFragment(std::string_view room, const Commitment& c, std::span<const uint8_t> secret) {
  std::string f(room);
  f.push_back(kInviteSeparator);
  f += Base64Url(c);
  f.push_back(kInviteSeparator);
  f += Base64Url(secret);
  return f;
}

// Cuts the two fields off the end by their fixed length, so a room name may itself contain the
// separator. The room starts out as the whole fragment, and the early returns leave it that way: a
// plain room link.
InviteLink ParseInviteFragment(std::string_view fragment) {
  InviteLink link;
  link.room = std::string(fragment);
  const size_t tail = 2 * (kInviteFieldChars + 1);
  // The tail is 2 * 23 = 46 characters, so an invitation needs at least 47: an empty room is not
  // accepted.
  if (fragment.size() <= tail) return link;
  const std::string_view room = fragment.substr(0, fragment.size() - tail);
  const std::string_view rest = fragment.substr(room.size());
  // Within the tail, the separators sit at 0 and 23 and the fields at 1 to 22 and 24 to 45.
  if (rest[0] != kInviteSeparator || rest[1 + kInviteFieldChars] != kInviteSeparator) return link;
  auto c = DecodeInviteField(rest.substr(1, kInviteFieldChars));
  auto s = DecodeInviteField(rest.substr(2 + kInviteFieldChars));
  if (!c || !s) return link;
  link.room = std::string(room);
  link.commitment.emplace();
  std::copy(c->begin(), c->end(), link.commitment->begin());
  link.secret.assign(s->begin(), s->end());
  // The secret now lives in link.secret, so this interim buffer is wiped before it is freed.
  // Botan's scrub is used because a compiler may drop a plain memset on memory about to be
  // released.
  Botan::secure_scrub_memory(s->data(), s->size());
  return link;
}

std::string SafetyCode(const sc::PublicIdentity& a, const sc::PublicIdentity& b) {
  sc::Bytes ea = a.marshalBinary(), eb = b.marshalBinary();
  // Putting the bytewise lower encoding first makes both people hash the same input, whichever
  // identity each of them passes as a.
  if (std::lexicographical_compare(eb.begin(), eb.end(), ea.begin(), ea.end())) std::swap(ea, eb);
  auto h = Botan::HashFunction::create_or_throw("SHA-512");
  h->update(bytesOf(kSafetyLabel));
  putLengthPrefixed(*h, ea);
  putLengthPrefixed(*h, eb);
  const auto digest = h->final();
  std::string code;
  for (size_t g = 0; g < 8; ++g) {
    uint64_t v = 0;
    for (size_t i = 0; i < 5; ++i) v = (v << 8) | digest[g * 5 + i];
    // Zero padding keeps the group at five digits. Bytes 00 00 01 86 A5 are 100005, which leaves 5
    // and is written "00005".
    std::string five = std::to_string(v % 100000);
    if (g > 0) code.push_back(' ');
    code.append(5 - five.size(), '0');
    code += five;
  }
  return code;
}

// Drops whatever is not an ASCII digit and does not check the length: "12345 67890" becomes
// "1234567890", and a full code gives 40 digits. Both sides of a comparison need this form, since
// SafetyCode's result contains spaces.
std::string SafetyDigits(std::string_view code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  return d;
}

}  // namespace core
