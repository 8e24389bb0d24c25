// Ed25519 public key from a seed, through Botan.
#include "tests/smoke/ed25519_seed.h"

#include <botan_all.h>

#include "common/format.h"

namespace smoke {

std::string Ed25519PublicFromSeedHex(const std::string& seed_hex) {
  if (seed_hex.size() != 64) return {};
  try {
    const auto seed = Botan::hex_decode_locked(seed_hex);
    Botan::Ed25519_PrivateKey key(seed);
    const auto pub = key.public_key_bits();
    return qm::HexEncode(pub);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace smoke
