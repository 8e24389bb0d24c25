// Writes a small seed corpus for each fuzz target, made with the real encoders
// so the fuzzers start from inputs that pass the first checks.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/pins.h"
#include "securechannel/identity.h"
#include "securechannel/messages.h"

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

  // WebSocket frames: first byte of the input is how much arrives pre-buffered.
  put(out / "fuzz_ws_frames", "binary", std::string(1, '\x03') + frame(2, true, "hello"));
  put(out / "fuzz_ws_frames", "fragments-ping",
      std::string(1, '\x00') + frame(2, false, "ab") + frame(9, true, "p") + frame(0, true, "cd"));
  put(out / "fuzz_ws_frames", "medium-close",
      std::string(1, '\x10') + frame(2, true, std::string(300, 'x')) + frame(8, true, "\x03\xe8"));

  // Requests as the server reads them.
  put(out / "fuzz_relay_request", "upgrade",
      "GET /ws?room=abc%20d+e&room=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  put(out / "fuzz_relay_request", "dotdot", "GET /a/../b//c/./d.html HTTP/1.1\r\nHost: x\r\n\r\n");
  put(out / "fuzz_relay_request", "absolute", "GET http://h/app?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");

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
  core::PinMap pins{{"room-1", std::string(3208, 'a')}, {"<&>", "00"}};
  put(out / "fuzz_pins_control", "pins", core::EncodePinRecord(pins).value_or("{}"));
  put(out / "fuzz_pins_control", "paired", R"({"type":"paired","role":"server"})");
  put(out / "fuzz_pins_control", "full", R"({"type":"error","reason":"room is full"})");

  // Transport script: op, length, bytes (see the target).
  std::string script = std::string("\x00\x05") + "hello" + std::string("\x00\x00") + std::string("\x02\x00") +
                       std::string("\x01\x03") + "abc" + std::string(1, '\x07');
  put(out / "fuzz_transport_frames", "script", script);
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}
