// WebAssembly build check: exposes the seed-to-public-key derivation to JavaScript.
#include <emscripten/bind.h>

#include "tests/smoke/ed25519_seed.h"

EMSCRIPTEN_BINDINGS(smoke) {
  emscripten::function("ed25519PublicFromSeedHex", &smoke::Ed25519PublicFromSeedHex);
}
