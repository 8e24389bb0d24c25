// Prints the Ed25519 public key (hex) for the seed given as the only argument.
#include <cstdio>
#include <string>

#include "tests/smoke/ed25519_seed.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_HEX\n", argv[0]);
    return 2;
  }
  const std::string pub = smoke::Ed25519PublicFromSeedHex(argv[1]);
  if (pub.empty()) {
    std::fprintf(stderr, "bad seed\n");
    return 1;
  }
  std::printf("%s\n", pub.c_str());
  return 0;
}
