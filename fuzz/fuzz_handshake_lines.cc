// Fuzzes handshake line reading, base64 as the lines carry it, and the strict
// decoding plus acceptance rules of each of the four handshake messages.
#include <cstdint>
#include <span>
#include <string>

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

// The whole stream as lines under a small cap. Each read ends at a line feed
// (the line is what came before it), at the byte that takes a line past the
// cap (the line then holds cap + 1 bytes), or at the end of the stream.
void readLines(std::span<const uint8_t> in) {
  constexpr size_t kCap = 64;
  while (!in.empty()) {
    LineReader lr(kCap);
    const size_t used = lr.feed(in);
    const size_t got = lr.line().size();
    bool ok = used > 0 && used <= kCap + 1;
    switch (lr.status()) {
      case LineReader::Status::Line: ok = ok && got == used - 1 && in[used - 1] == '\n'; break;
      case LineReader::Status::TooLong: ok = ok && got == kCap + 1 && used == kCap + 1; break;
      case LineReader::Status::More: ok = ok && got == used && used == in.size(); break;
    }
    if (!ok) __builtin_trap();
    in = in.subspan(used);
  }
}

// Whatever strict base64 accepts encodes back to the same length and decodes
// to the same bytes (trailing bits need not be zero, so the text may differ).
void base64RoundTrip(std::string_view text) {
  auto decoded = base64Decode(text);
  if (!decoded.ok()) return;
  const std::string again = b64(*decoded);
  auto twice = base64Decode(again);
  if (again.size() != text.size() || !twice.ok() || *twice != *decoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the message; the rest is the stream.
  const uint8_t which = data[0] % 4;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  readLines(stream);
  LineReader lr;
  lr.feed(stream);
  if (lr.status() != LineReader::Status::Line) return 0;
  const std::string_view line = lr.line();
  base64RoundTrip(line);
  switch (which) {
    case 0: decodeAndAccept<msgClient1>(line, [](const msgClient1& m) { return acceptClient1(m); }); break;
    case 1: decodeAndAccept<msgServer1>(line, [](const msgServer1& m) { return acceptServer1(m); }); break;
    case 2: decodeAndAccept<msgClient2>(line, [](const msgClient2& m) { return acceptClient2(m); }); break;
    default: decodeAndAccept<msgServer2>(line, [](const msgServer2& m) { return acceptServer2(m); }); break;
  }
  return 0;
}
