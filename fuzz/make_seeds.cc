// Writes a small seed corpus for each fuzz target, made with the real encoders
// so the fuzzers start from inputs that pass the first checks.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/pins.h"
#include "korvex/aead.h"
#include "securechannel/identity.h"
#include "securechannel/messages.h"
#include "securechannel/pinstore.h"

namespace fs = std::filesystem;
using securechannel::Bytes;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One masked client frame (RFC 6455 section 5.2) with the given opcode and FIN bit.
std::string frame(uint8_t opcode, bool fin, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];

  // WebSocket frames: byte 0 is how much arrives pre-buffered, byte 1 the
  // size of each later write; one seed per opcode and per reading rule.
  const std::string ws = "fuzz_ws_frames";
  auto wsSeed = [&](const std::string& name, uint8_t pre, uint8_t piece, const std::string& frames) {
    put(out / ws, name, std::string{char(pre), char(piece)} + frames);
  };
  wsSeed("binary", 3, 255, frame(2, true, "hello"));
  wsSeed("text-empty", 0, 255, frame(1, true, "") + frame(2, true, ""));
  wsSeed("fragments-ping", 0, 3, frame(2, false, "ab") + frame(9, true, "p") + frame(0, false, "cd") +
                                      frame(10, true, "q") + frame(0, true, "ef"));
  wsSeed("medium-close", 16, 40, frame(2, true, std::string(300, 'x')) + frame(8, true, "\x03\xe8"));
  std::string long64 = frame(2, true, "abcdef");
  long64.replace(1, 1, std::string("\xff\x00\x00\x00\x00\x00\x00\x00\x06", 9));  // length 6 in 64 bits
  wsSeed("len64-unshortest", 1, 255, long64);
  wsSeed("unknown-opcode", 0, 255, frame(3, true, "x"));
  wsSeed("reserved-bit", 0, 255, frame(0x42, true, "x"));
  wsSeed("unmasked", 0, 255, std::string("\x82\x01x", 3));
  wsSeed("continuation-first", 0, 255, frame(0, true, "x"));
  wsSeed("data-mid-message", 0, 255, frame(2, false, "x") + frame(1, true, "y"));
  wsSeed("over-cap", 0, 255, std::string("\x82\xff\x00\x00\x00\x00\x00\x40\x00\x01", 10));

  // Requests as the server reads them.
  put(out / "fuzz_relay_request", "upgrade",
      "GET /ws?room=abc%20d+e&room=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  put(out / "fuzz_relay_request", "dotdot", "GET /a/../b//c/./d.html HTTP/1.1\r\nHost: x\r\n\r\n");
  put(out / "fuzz_relay_request", "absolute", "GET http://h/app?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");

  // The front door: byte 0 is the write size (16-byte units) and the way,
  // byte 1 the filler, byte 2 the peer; then requests on one connection.
  auto front = [&](const std::string& name, const std::string& stream, uint8_t fill = 0) {
    // Both ways: through the reader in memory (peer: a named proxy) and
    // through the connection loop.
    put(out / "fuzz_http_front", name, std::string{char(8), char(fill), char(0)} + stream);
    put(out / "fuzz_http_front", name + "-served", std::string{char(0x88), char(fill), char(4)} + stream);
  };
  front("get-keepalive", "GET /app HTTP/1.1\r\nHost: h\r\n\r\nHEAD /docs/ HTTP/1.1\r\nHost: h\r\n\r\n");
  front("chunked-ext-trailer",
        "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
        "5;name=\"v\"\r\nhello\r\n0;last\r\nX-T: 1\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  front("te-and-length",
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
  front("two-lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  front("forwarded",
        "GET /index.html HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.9, 127.0.0.1\r\n"
        "Forwarded: for=\"[2001:db8::1]:443\";proto=https\r\nX-Real-IP: 198.51.100.2\r\n\r\n");
  front("expect-continue", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
  front("http10-no-host", "GET /app.js HTTP/1.0\r\n\r\n");
  front("upgrade-then-frame",
        "GET /ws?room=r HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
            frame(2, true, "hi"));
  front("head-over-limit", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0x02);          // 128 KiB header field
  front("chunk-over-limit",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0x40 | 0x11);

  // Handshake lines: the first byte picks the message.
  const Bytes ek(1568, 0x5a), x(32, 0x42), blob(1700, 0x17);
  using namespace securechannel;
  msgClient1 c1{"c1", 3, b64(x), b64(ek)};
  msgServer1 s1{"s1", 3, b64(x), b64(ek), b64(blob)};
  msgClient2 c2{"c2", b64(blob)};
  msgServer2 s2{"s2", b64(blob)};
  put(out / "fuzz_handshake_lines", "c1", "\x00" + encodeJSONLine(c1).value());
  put(out / "fuzz_handshake_lines", "s1", "\x01" + encodeJSONLine(s1).value());
  put(out / "fuzz_handshake_lines", "c2", "\x02" + encodeJSONLine(c2).value());
  put(out / "fuzz_handshake_lines", "s2", "\x03" + encodeJSONLine(s2).value());

  // A real public identity, and field lists.
  auto id = NewIdentity();
  if (!id.ok()) {
    std::fprintf(stderr, "identity: %s\n", id.error().Message().c_str());
    return 1;
  }
  const Bytes enc = (*id)->Public().marshalBinary();
  put(out / "fuzz_identity_fields", "identity", str(enc));
  put(out / "fuzz_identity_fields", "fields", str(concatFields({enc, x, blob})));

  // Pin records and control messages.
  core::PinMap pins{{"room-1", std::string(3208, 'a')}, {"<&>", "00"}, {"room:real", pinOf((*id)->Public())}};
  put(out / "fuzz_pins_control", "pins", core::EncodePinRecord(pins).value_or("{}"));
  put(out / "fuzz_pins_control", "paired", R"({"type":"paired","role":"server"})");
  put(out / "fuzz_pins_control", "paired-client", R"({"type":"paired","role":"client"})");
  put(out / "fuzz_pins_control", "full", R"({"type":"error","reason":"room is full"})");
  put(out / "fuzz_pins_control", "timeout", R"({"type":"error","reason":"timed out waiting for a peer"})");

  // Transport scripts: flags, bytes sharing the handshake line's read, then
  // ops over the frames the target seals at start-up (see the target for the
  // op codes and the frame variants).
  enum : char { kEmpty, kOne, kBucket, kSpill, kMaxMessage, kFin, kReflected, kBadType, kPrefixOver, kPrefixHuge,
                kUnpadded, kAtBound, kMinimal, kOverMaxFrame };
  auto script = [&](const std::string& name, bool fin, uint8_t withLine, std::initializer_list<char> ops) {
    put(out / "fuzz_transport_frames", name, std::string{char(fin), char(withLine)} + std::string(ops));
  };
  script("in-order", false, 0, {0, kEmpty, 0, kOne, 1, kBucket, 0, kSpill, 0, kMaxMessage});
  script("fin-then-data", true, 40, {0, kFin, 0, kOne, 7, 1, kUnpadded, 7, 0, kAtBound});
  script("fin-where-data", false, 0, {0, kOne, 0, kFin});
  script("forged", false, 8, {0, kMinimal, 0, kBadType});
  script("prefix-over", false, 0, {0, kOne, 0, kPrefixOver});
  script("prefix-huge", false, 0, {0, kPrefixHuge});
  script("over-maxframe", false, 0, {0, kOverMaxFrame, 0, kReflected});
  script("bit-flip", false, 0, {0, kOne, 2, kBucket, 1, 35});
  script("replay", false, 0, {0, kSpill, 3});
  script("reorder", false, 0, {4, 5, kOne});
  script("raw-short-length", false, 0, {0, kOne, 5, 4, 0, 0, 0, 36});
  script("truncated", true, 0, {0, kFin, 7, 6, kBucket, 40});
  // Sealed messages under the target's key (64 bytes of 0x42): byte 0 the
  // nonce length, the nonce, one byte of AD length, the AD, then what Seal
  // wrote. Lengths around the counter-mode driver's 32-block chunk, and one
  // nonce of the wrong length.
  auto aead = korvex::NewAEAD(Bytes(64, 0x42));
  if (!aead.ok()) {
    std::fprintf(stderr, "aead: %s\n", aead.error().Message().c_str());
    return 1;
  }
  auto sealed = [&](const std::string& name, size_t nonceLen, const std::string& ad, size_t plainLen) {
    const Bytes nonce(nonceLen, 0x07), plain(plainLen, 0x61);
    const Bytes adBytes(ad.begin(), ad.end());
    std::string in{char(nonceLen)};
    in += str(nonce) + char(ad.size()) + ad;
    if (nonceLen == korvex::NonceSize) {
      in += str((*aead)->Seal({}, nonce, plain, adBytes));
    } else {
      in += std::string(plainLen + 32, 'x');
    }
    put(out / "fuzz_korvex", name, in);
  };
  sealed("empty", korvex::NonceSize, "", 0);
  sealed("short-ad", korvex::NonceSize, "room:abc", 17);
  sealed("one-chunk", korvex::NonceSize, "", 2048);
  sealed("chunk-and-a-bit", korvex::NonceSize, "ad", 2048 + 65);
  sealed("nonce-short", 12, "", 8);
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}
