// Long-term identities: an Ed25519 signing pair plus a static ML-KEM-1024 pair, their public encoding and fingerprint.
#pragma once

#include <botan_all.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace securechannel {

using Bytes = std::vector<uint8_t>;
// Key material that must be wiped when released: secure_vector zeroes its
// storage on deallocation.
using SecretBytes = Botan::secure_vector<uint8_t>;

inline constexpr size_t SignPublicKeySize = 32;   // Ed25519 public key
inline constexpr size_t SignSeedSize = 32;        // RFC 8032 private seed
inline constexpr size_t SignPrivateKeySize = 64;  // seed || public key
inline constexpr size_t SignatureSize = 64;
inline constexpr size_t KEMSeedSize = 64;              // FIPS 203 d || z
inline constexpr size_t KEMEncapsulationKeySize = 1568;  // ML-KEM-1024 ek
inline constexpr size_t KEMCiphertextSize = 1568;
inline constexpr size_t SharedSecretSize = 32;
inline constexpr size_t PrivateIdentitySize = SignSeedSize + KEMSeedSize;  // 96
// 2-byte length + Sign + 2-byte length + KEM.
inline constexpr size_t PublicIdentitySize = 2 + SignPublicKeySize + 2 + KEMEncapsulationKeySize;  // 1604
inline constexpr size_t FingerprintSize = 19;

// The single error value for every malformed public-identity encoding and
// every malformed field list ("securechannel: invalid peer key material").
// Callers add context by wrapping it; Is() still finds it.
const qm::Error& ErrInvalidPeerKeyMaterial();

// The public half of an identity, copied freely. Neither field is checked
// until valid() is asked.
struct PublicIdentity {
  Bytes Sign;  // Ed25519 public key, 32 bytes when valid
  Bytes KEM;   // ML-KEM-1024 encapsulation key, 1568 bytes when valid

  // "xxxx-xxxx-xxxx-xxxx": the first 8 bytes of SHA-512 over marshalBinary().
  // Works on whatever the fields hold.
  std::string Fingerprint() const;
  // lp16(Sign) || lp16(KEM); 1604 bytes for a valid identity.
  Bytes marshalBinary() const;
  bool valid() const;

  friend bool operator==(const PublicIdentity&, const PublicIdentity&) = default;
};

// Reads exactly two 16-bit-length-prefixed fields with nothing after them and
// requires valid(). Every failure is ErrInvalidPeerKeyMaterial().
qm::Result<PublicIdentity> unmarshalPublicIdentity(std::span<const uint8_t> b);

// Appends the low 16 bits of field's length, big-endian, then field.
void appendField16(Bytes& buffer, std::span<const uint8_t> field);
// Takes one field from the front of b: on success sets field, advances b past
// it and returns true; on failure leaves both untouched and returns false.
bool readField16(std::span<const uint8_t>& b, std::span<const uint8_t>& field);

// A private long-term identity. Built by NewIdentity or NewIdentityFromPrivate
// and only read afterwards; share it as std::shared_ptr<const Identity>.
// A default-constructed Identity is not well formed (no keys).
struct Identity {
  Bytes Sign;          // Ed25519 public key (32 bytes)
  SecretBytes SignKey;  // Ed25519 private key: 32-byte seed || 32-byte public key
  // The static ML-KEM-1024 decapsulation key, built from its 64-byte seed.
  // Internal to the secure channel: never exported except through PrivateBytes.
  std::shared_ptr<const Botan::ML_KEM_PrivateKey> kem;

  // The 96-byte export: Ed25519 seed || ML-KEM d || ML-KEM z. Freshly allocated.
  SecretBytes PrivateBytes() const;
  // Sign, and the 1568-byte encapsulation key derived from kem (empty without kem).
  PublicIdentity Public() const;
  std::string Fingerprint() const;

  // SignKey of 64 bytes, Sign of 32 bytes and kem present: what the handshake
  // entry points require of the local identity.
  bool wellFormed() const;

  // Pure Ed25519 (no pre-hash, no context) signature of msg with SignKey.
  qm::Result<Bytes> sign(std::span<const uint8_t> msg) const;
  // ML-KEM-1024 decapsulation of ct with kem; fails only for a ciphertext that
  // is not 1568 bytes long (or when kem is absent).
  qm::Result<SecretBytes> decapsulate(std::span<const uint8_t> ct) const;
};

// A fresh identity whose seeds come from rng. Errors:
// "securechannel: generating signing key: %w", "securechannel: generating ML-KEM key: %w".
qm::Result<std::shared_ptr<const Identity>> NewIdentity(Botan::RandomNumberGenerator& rng);
// The same, drawing from the system's cryptographic random source.
qm::Result<std::shared_ptr<const Identity>> NewIdentity();

// Rebuilds an identity from its 96-byte export. Any 96 bytes give a
// well-formed identity; another length gives
// "securechannel: private identity has length %d, want %d".
qm::Result<std::shared_ptr<const Identity>> NewIdentityFromPrivate(std::span<const uint8_t> b);

}  // namespace securechannel
