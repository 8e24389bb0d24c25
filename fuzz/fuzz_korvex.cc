// Fuzzes the AEAD: Open on arbitrary sealed bytes, and Seal on every cipher path against the reference.
//
// Input layout: byte 0 picks the nonce length (mod 40, so wrong lengths
// occur), then the nonce, then one byte of AD length, the AD, and the rest
// is the sealed message. Open must fail cleanly on garbage; whatever Open
// accepts must reseal to the same bytes; and the plaintext sealed on each
// fast path must equal the reference output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "korvex/aead.h"
#include "korvex/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(64, 0x42);
  static auto aead = std::move(korvex::NewAEAD(key).value());
  if (size < 2) return 0;
  const size_t nonceLen = data[0] % 40;
  if (size < 1 + nonceLen + 1) return 0;
  const std::span<const uint8_t> nonce(data + 1, nonceLen);
  const size_t adLen = data[1 + nonceLen];
  const size_t rest = size - 2 - nonceLen;
  if (rest < adLen) return 0;
  const std::span<const uint8_t> ad(data + 2 + nonceLen, adLen);
  const std::span<const uint8_t> body(data + 2 + nonceLen + adLen, rest - adLen);

  auto opened = aead->Open({}, nonce, body, ad);
  if (opened.ok()) {
    if (aead->Seal({}, nonce, opened.value(), ad) != std::vector<uint8_t>(body.begin(), body.end())) std::abort();
  }
  if (nonceLen != korvex::NonceSize || body.size() > 4096) return 0;

  korvex::detail::setActivePath(korvex::detail::Path::Reference);
  const auto want = aead->Seal({}, nonce, body, ad);
  for (auto p : korvex::detail::availablePaths()) {
    korvex::detail::setActivePath(p);
    if (aead->Seal({}, nonce, body, ad) != want) std::abort();
  }
  return 0;
}
