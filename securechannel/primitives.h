// Thin, exception-free wrappers over the ephemeral X25519 / ML-KEM-1024 and Ed25519 operations of the handshake.
//
// Every function returns the library's failure as an error value with the
// library's own text; the handshake drivers add their context by wrapping
// (for example "securechannel: X25519 agreement failed: %w"). Randomness is
// always passed in, never taken from a global source.
#pragma once

#include <memory>

#include "securechannel/identity.h"

namespace securechannel {

inline constexpr size_t X25519KeySize = 32;

// An ephemeral X25519 key pair; dropped (and wiped by Botan) with the handshake.
struct X25519KeyPair {
  std::unique_ptr<Botan::X25519_PrivateKey> priv;
  Bytes pub;  // 32 bytes
};
qm::Result<X25519KeyPair> generateX25519(Botan::RandomNumberGenerator& rng);
// Accepts exactly 32 bytes; returns the key as given.
qm::Result<Bytes> parseX25519PublicKey(std::span<const uint8_t> pub);
// RFC 7748 agreement; refuses a low-order peer key (all-zero result).
qm::Result<SecretBytes> x25519Agree(const Botan::X25519_PrivateKey& priv, std::span<const uint8_t> peer);

// An ephemeral ML-KEM-1024 key pair.
struct MLKEMKeyPair {
  std::unique_ptr<Botan::ML_KEM_PrivateKey> priv;
  Bytes encapsulationKey;  // 1568 bytes
};
qm::Result<MLKEMKeyPair> generateMLKEM(Botan::RandomNumberGenerator& rng);
// Parses an encapsulation key with the FIPS 203 input checks (length, and
// every coefficient below q).
qm::Result<std::unique_ptr<Botan::ML_KEM_PublicKey>> parseMLKEMPublicKey(std::span<const uint8_t> ek);

struct KEMEncapsulation {
  Bytes ciphertext;          // 1568 bytes
  SecretBytes sharedSecret;  // 32 bytes
};
qm::Result<KEMEncapsulation> mlkemEncapsulate(const Botan::ML_KEM_PublicKey& ek,
                                              Botan::RandomNumberGenerator& rng);
// Fails only for a ciphertext that is not 1568 bytes long.
qm::Result<SecretBytes> mlkemDecapsulate(const Botan::ML_KEM_PrivateKey& dk, std::span<const uint8_t> ct);

// Pure Ed25519 verification; false for any malformed key or signature.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg,
                   std::span<const uint8_t> sig);

}  // namespace securechannel
