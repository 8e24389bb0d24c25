// Fuzzes handshake line reading and the strict decoding plus acceptance rules
// of each of the four handshake messages.
#include <cstdint>
#include <span>

#include "securechannel/messages.h"

using namespace securechannel;

namespace {

template <typename Msg, typename Accept>
void decodeAndAccept(std::string_view line, Accept accept) {
  Msg m;
  if (!decodeJSONLine(line, m)) {
    (void)accept(m);
    // What was accepted must encode again.
    (void)encodeJSONLine(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the message; the rest is the stream.
  const uint8_t which = data[0] % 4;
  LineReader lr;
  lr.feed(std::span<const uint8_t>(data + 1, size - 1));
  if (lr.status() != LineReader::Status::Line) return 0;
  const std::string_view line = lr.line();
  switch (which) {
    case 0: decodeAndAccept<msgClient1>(line, [](const msgClient1& m) { return acceptClient1(m); }); break;
    case 1: decodeAndAccept<msgServer1>(line, [](const msgServer1& m) { return acceptServer1(m); }); break;
    case 2: decodeAndAccept<msgClient2>(line, [](const msgClient2& m) { return acceptClient2(m); }); break;
    default: decodeAndAccept<msgServer2>(line, [](const msgServer2& m) { return acceptServer2(m); }); break;
  }
  return 0;
}
