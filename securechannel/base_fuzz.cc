// libFuzzer target for every parser of the secure channel's base that reads peer bytes.
//
// The first input byte picks the parser; the rest is the peer's data. Every
// outcome must be an error value or a well-formed result, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "securechannel/identity.h"
#include "securechannel/messages.h"
#include "securechannel/pinstore.h"

namespace securechannel {
namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

template <typename Msg, typename Accept>
void line(std::string_view text, Accept accept) {
  Msg m;
  if (decodeJSONLine(text, m).ok()) {
    (void)accept(m);
  }
}

}  // namespace
}  // namespace securechannel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace securechannel;
  if (size == 0) {
    return 0;
  }
  const std::span<const uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 8) {
    case 0: {
      // A stream of lines: the reader never takes more than the cap plus one.
      size_t off = 0;
      while (off < in.size()) {
        LineReader lr(64);
        const size_t used = lr.feed(in.subspan(off));
        check(used > 0 && used <= 65);
        check(lr.line().size() <= 64);
        off += used;
      }
      break;
    }
    case 1:
      line<msgClient1>(text, acceptClient1);
      break;
    case 2:
      line<msgServer1>(text, acceptServer1);
      break;
    case 3:
      line<msgClient2>(text, acceptClient2);
      line<msgServer2>(text, acceptServer2);
      break;
    case 4: {
      auto id = unmarshalPublicIdentity(in);
      if (id.ok()) {
        check(id->valid());
        check(id->marshalBinary() == Bytes(in.begin(), in.end()));
      }
      break;
    }
    case 5: {
      for (size_t n = 0; n < 4; n++) {
        auto fields = splitFields(in, n);
        if (fields.ok()) {
          check(fields->size() == n);
          std::vector<std::span<const uint8_t>> spans(fields->begin(), fields->end());
          if (n == 2) {
            check(concatFields({spans[0], spans[1]}) == Bytes(in.begin(), in.end()));
          }
        }
      }
      break;
    }
    case 6: {
      auto decoded = base64Decode(text);
      if (decoded.ok()) {
        // Non-canonical trailing bits are accepted, so compare lengths and re-decoding.
        const std::string again = b64(*decoded);
        check(again.size() == text.size());
        auto twice = base64Decode(again);
        check(twice.ok() && *twice == *decoded);
      }
      break;
    }
    default:
      (void)fingerprintOfHex(text);
      break;
  }
  return 0;
}
