// Fuzzes public-identity parsing and the sealed field lists of the handshake.
#include <cstdint>
#include <span>
#include <vector>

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

  const Bytes whole(in.begin(), in.end());
  for (size_t n = 0; n <= 4; ++n) {
    auto fields = splitFields(in, n);
    if (!fields.ok()) continue;
    const std::vector<Bytes>& f = *fields;
    if (f.size() != n) __builtin_trap();
    // A split takes the whole input, so the fields encode back to exactly it.
    if (n == 2 && concatFields({f[0], f[1]}) != whole) __builtin_trap();
    if (n == 3 && concatFields({f[0], f[1], f[2]}) != whole) __builtin_trap();
  }
  (void)splitClient2(in);
  return 0;
}
