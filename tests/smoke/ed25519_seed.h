// Derives an Ed25519 public key from a 32-byte seed; the same code runs natively
// and in WebAssembly so the two builds can be compared.
#pragma once

#include <string>

namespace smoke {

// Hex of the 32-byte public key for the given 64-hex-digit seed, or an empty
// string when the seed is malformed.
std::string Ed25519PublicFromSeedHex(const std::string& seed_hex);

}  // namespace smoke
