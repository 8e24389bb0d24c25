// The 512-bit block cipher: an AES-style substitution-permutation network on 64-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace korvex {

constexpr size_t BlockSize = 64;
constexpr size_t KeySize = 64;
constexpr size_t Rounds = 18;
// 19 round keys of 8 words of 8 bytes.
constexpr size_t ExpandedKeyWords = (Rounds + 1) * 8;

inline constexpr const char* kErrKeySize = "korvex: key must be exactly 64 bytes";

namespace detail {
struct CipherAccess;
}

// One key's expanded round keys. Written once by NewCipher, then only read
// (so one Cipher may serve concurrent Encrypt calls) until Zeroize.
class Cipher {
 public:
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  // Wipes the round keys as a last line of defence; owners still call Zeroize.
  ~Cipher();

  size_t BlockSize() const { return korvex::BlockSize; }

  // Writes the encryption of src[0..63] into dst[0..63]. dst and src may be
  // the very same buffer; any other overlap, or a buffer shorter than one
  // block, is a programming error that aborts.
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const;

  // Overwrites every round key (and the fast paths' copies) with zeros.
  void Zeroize();

 private:
  friend struct detail::CipherAccess;
  friend qm::Result<std::unique_ptr<Cipher>> NewCipher(std::span<const uint8_t> key);
  Cipher() = default;

  // Round key r is bytes 64r..64r+63, in the same byte order as a block.
  alignas(64) uint8_t expKey_[ExpandedKeyWords * 8] = {};
  // The round keys as bit planes for the bit-sliced path, sliced once here.
  alignas(64) uint64_t slicedKey_[(Rounds + 1) * 8] = {};
};

// A cipher under a 64-byte key; any other length is refused.
qm::Result<std::unique_ptr<Cipher>> NewCipher(std::span<const uint8_t> key);

}  // namespace korvex
