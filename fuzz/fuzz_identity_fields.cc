// Fuzzes public-identity parsing and the sealed field lists of the handshake.
#include <cstdint>
#include <span>

#include "securechannel/identity.h"
#include "securechannel/messages.h"

using namespace securechannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto pub = unmarshalPublicIdentity(in);
  if (pub.ok()) {
    // A parsed identity encodes back to exactly the bytes it came from, and
    // its fingerprint always has the fixed 19-character shape.
    if (pub->marshalBinary() != Bytes(in.begin(), in.end())) __builtin_trap();
    if (pub->Fingerprint().size() != 19) __builtin_trap();
  }

  for (size_t n = 1; n <= 4; ++n) {
    auto fields = splitFields(in, n);
    if (fields.ok()) {
      if (fields->size() != n) __builtin_trap();
    }
  }
  (void)splitClient2(in);
  return 0;
}
