// The handshake's key schedule: transcripts, handshake key, sealed identity blobs, signature inputs and chain keys.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

#include "securechannel/identity.h"

namespace securechannel {

inline constexpr size_t TranscriptSize = 64;    // T2 and Tf (SHA-512)
inline constexpr size_t HandshakeKeySize = 64;  // hk: the AEAD's key size
inline constexpr size_t ChainKeySize = 32;      // ckC2S, ckS2C
inline constexpr size_t HandshakeNonceSize = 32;
inline constexpr size_t SealTagSize = 32;

// Transcript and signature labels carry a trailing zero byte, which is hashed
// or signed with them; the HKDF info labels do not.
inline constexpr std::string_view labelTranscript2{"KORVEX-SC-v3|transcript2\0", 25};
inline constexpr std::string_view labelFinal{"KORVEX-SC-v3|final\0", 19};
inline constexpr std::string_view labelServerAuth{"KORVEX-SC-v3|server-auth\0", 25};
inline constexpr std::string_view labelClientAuth{"KORVEX-SC-v3|client-auth\0", 25};
inline constexpr std::string_view infoHandshakeKey{"KORVEX-SC-v3 handshake-key"};  // 26
inline constexpr std::string_view infoC2SRatchet{"KORVEX-SC-v3 c2s-ratchet"};      // 24
inline constexpr std::string_view infoS2CRatchet{"KORVEX-SC-v3 s2c-ratchet"};      // 24

using HandshakeNonce = std::array<uint8_t, HandshakeNonceSize>;

// A nonce that is zero except for its first byte. Fixed nonces are sound
// because hk is fresh per handshake and each nonce seals exactly one blob.
constexpr HandshakeNonce handshakeNonce(uint8_t first) {
  HandshakeNonce n{};
  n[0] = first;
  return n;
}
inline constexpr HandshakeNonce nonce1 = handshakeNonce(0x01);  // s1 "enc"
inline constexpr HandshakeNonce nonce2 = handshakeNonce(0x02);  // c2 "enc"
inline constexpr HandshakeNonce nonce3 = handshakeNonce(0x03);  // s2 "enc"

// Feeds lp(b) (4-byte big-endian length, then b) into a running hash.
void writeLenPrefixed(Botan::HashFunction& hash, std::span<const uint8_t> b);

// SHA-512(labelTranscript2 || lp(ce) || lp(cek) || lp(se) || lp(cte)).
Bytes transcript2(std::span<const uint8_t> ce, std::span<const uint8_t> cek, std::span<const uint8_t> se,
                  std::span<const uint8_t> cte);

// HKDF-SHA-512(ikm = ssEX || ssEK, salt = T2, info = infoHandshakeKey, 64).
// Failure: "securechannel: handshake HKDF: %w".
qm::Result<SecretBytes> deriveHandshakeKey(std::span<const uint8_t> ssEX, std::span<const uint8_t> ssEK,
                                           std::span<const uint8_t> T2);

// One AEAD seal / open under key; the AEAD is zeroized before returning.
// Errors of the AEAD (creation, authentication) come back unchanged.
qm::Result<Bytes> sealHandshake(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
qm::Result<Bytes> openHandshake(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// s1's blob: sealHandshake(hk, nonce1, T2, concatFields(idS, sigS)).
qm::Result<Bytes> sealServerIdentity(std::span<const uint8_t> hk, std::span<const uint8_t> T2,
                                     std::span<const uint8_t> idS, std::span<const uint8_t> sigS);
struct ServerIdentityFields {
  Bytes idS;
  Bytes sigS;
};
// Opens s1's blob ("securechannel: opening s1 identity: %w") and splits it
// into two fields (ErrInvalidPeerKeyMaterial() unchanged). Sizes are left to
// the identity parser and the signature check.
qm::Result<ServerIdentityFields> openServerIdentity(std::span<const uint8_t> hk, std::span<const uint8_t> T2,
                                                    std::span<const uint8_t> sealed);

// concatFields(labelServerAuth, T2, idS): 1705 bytes for correct values.
Bytes signedServerAuth(std::span<const uint8_t> T2, std::span<const uint8_t> idS);
// concatFields(labelClientAuth, T2, idS, idC, cts): 4885 bytes for correct values.
Bytes signedClientAuth(std::span<const uint8_t> T2, std::span<const uint8_t> idS, std::span<const uint8_t> idC,
                       std::span<const uint8_t> cts);

// SHA-512(labelFinal || lp(T2) || lp(idS) || lp(sigS) || lp(cts) || lp(idC) || lp(sigC) || lp(ctc)).
Bytes finalTranscript(std::span<const uint8_t> T2, std::span<const uint8_t> idS, std::span<const uint8_t> sigS,
                      std::span<const uint8_t> cts, std::span<const uint8_t> idC, std::span<const uint8_t> sigC,
                      std::span<const uint8_t> ctc);

struct SessionRatchets {
  SecretBytes ckC2S;  // client's sending / server's receiving direction
  SecretBytes ckS2C;
};
// MS = ssEX || ssEK || ssS || ssC; each chain key is
// HKDF-SHA-512(MS, salt = Tf, info, 32). MS is wiped on every path.
// Failure: "securechannel: session HKDF: %w" and no keys.
qm::Result<SessionRatchets> deriveSessionRatchets(std::span<const uint8_t> ssEX, std::span<const uint8_t> ssEK,
                                                  std::span<const uint8_t> ssS, std::span<const uint8_t> ssC,
                                                  std::span<const uint8_t> Tf);

// Overwrites b with zeros in a way the compiler may not drop.
void zeroBytes(std::span<uint8_t> b);
// zeroBytes on each buffer, e.g. scrub({ssEX, ssEK, ssS, ssC, hk}).
void scrub(std::initializer_list<std::span<uint8_t>> buffers);

}  // namespace securechannel
