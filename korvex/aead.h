// The streaming encrypt-then-MAC AEAD: the block cipher in counter mode plus truncated HMAC-SHA-512.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "korvex/cipher.h"

namespace korvex {

constexpr size_t NonceSize = 32;
constexpr size_t TagSize = 32;

inline constexpr const char* kErrAEADKeySize = "korvex: AEAD key must be exactly 64 bytes";
inline constexpr const char* kErrNonceSize = "korvex: incorrect nonce length given to AEAD";
inline constexpr const char* kErrAuth = "korvex: message authentication failed";

// One key's cipher (under the encryption subkey) and MAC subkey. Seal and
// Open only read it, so concurrent calls are safe; Zeroize must run alone.
class AEAD {
 public:
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  // Wipes the subkeys as a last line of defence; owners still call Zeroize.
  ~AEAD();

  // Returns dst followed by the ciphertext and the 32-byte tag. The nonce
  // must be 32 bytes; the output may start exactly at the plaintext but not
  // overlap it otherwise. Both rules abort when broken: they are programming
  // errors, never reachable from peer data.
  std::vector<uint8_t> Seal(std::vector<uint8_t> dst, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const;

  // Verifies the tag in constant time and only then decrypts; returns dst
  // followed by the plaintext, or "korvex: message authentication failed".
  qm::Result<std::vector<uint8_t>> Open(std::vector<uint8_t> dst, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed,
                                        std::span<const uint8_t> ad) const;

  // Overwrites the cipher's round keys and the MAC subkey with zeros.
  void Zeroize();

 private:
  friend qm::Result<std::unique_ptr<AEAD>> NewAEAD(std::span<const uint8_t> key);
  friend struct detail::CipherAccess;
  AEAD() = default;

  // The full 64-byte HMAC-SHA-512 over label, nonce, lengths, AD and C.
  std::array<uint8_t, 64> mac(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                              std::span<const uint8_t> ciphertext) const;

  std::unique_ptr<Cipher> block_;
  std::array<uint8_t, 64> kMac_{};
};

// The error Open returns for every authentication failure (Is-comparable).
const qm::Error& ErrMessageAuthentication();

// An AEAD under a 64-byte key: two HKDF-SHA-512 subkeys, one for the cipher
// and one for the MAC.
qm::Result<std::unique_ptr<AEAD>> NewAEAD(std::span<const uint8_t> key);

}  // namespace korvex
