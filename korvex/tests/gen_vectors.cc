// Writes the regression fixture (testdata/regression.json) from the reference path.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "korvex/aead.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

// Pins every cipher call to the reference path, then draws keys, messages, nonces and associated
// data from one seeded generator and records what the cipher and the AEAD return. The finished
// JSON goes to standard output. Each case uses up generator output, so adding, removing or
// reordering a draw changes all the inputs after it.
int main() {
  using korvex::testing::Rng;
  korvex::detail::setActivePath(korvex::detail::Path::Reference);
  Rng rng(0x6b6f72766578ULL);
  nlohmann::ordered_json out;
  out["about"] =
      "Regression outputs of the reference path, produced by korvex_vectors_gen with a fixed "
      "xorshift64* seed; every path must reproduce them.";
  out["cipher"] = nlohmann::json::array();
  for (int i = 0; i < 8; i++) {
    auto key = rng.Bytes(64), pt = rng.Bytes(64);
    std::vector<uint8_t> ct(64);
    korvex::NewCipher(key).value()->Encrypt(ct, pt);
    out["cipher"].push_back({{"key", qm::HexEncode(key)}, {"plaintext", qm::HexEncode(pt)}, {"ciphertext", qm::HexEncode(ct)}});
  }
  out["aead"] = nlohmann::json::array();
  // Lengths around block edges, and one past 256 blocks so the counter
  // carries from its last byte into the one before.
  for (size_t n : {0u, 1u, 33u, 63u, 64u, 65u, 191u, 1024u, 16384u + 70u}) {
    auto key = rng.Bytes(64), nonce = rng.Bytes(32), ad = rng.Bytes(n % 23), pt = rng.Bytes(n);
    auto a = std::move(korvex::NewAEAD(key).value());
    auto sealed = a->Seal({}, nonce, pt, ad);
    a->Zeroize();
    out["aead"].push_back({{"comment", std::to_string(n) + "-byte plaintext"},
                           {"key", qm::HexEncode(key)},
                           {"nonce", qm::HexEncode(nonce)},
                           {"ad", qm::HexEncode(ad)},
                           {"plaintext", qm::HexEncode(pt)},
                           {"sealed", qm::HexEncode(sealed)}});
  }
  std::puts(out.dump(1).c_str());
  return 0;
}
