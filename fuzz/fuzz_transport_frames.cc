// Fuzzes transport frame receipt on a channel with fixed chain keys. The input
// is a script: valid frames sealed by a real sending channel (so the ratchet
// and unpadding are reached), frames with one bit flipped, replays, and raw
// bytes, all written to the receiver's stream in that order.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/bufio.h"
#include "runtime/clock.h"
#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "securechannel/channel.h"
#include "securechannel/config.h"

using namespace securechannel;

namespace {

const SecretBytes kC2S(32, 0x11);
const SecretBytes kS2C(32, 0x22);

std::unique_ptr<Channel> makeChannel(std::shared_ptr<rt::Stream> s, bool server, const Config& cfg) {
  auto br = std::make_unique<rt::BufferedReader>(*s);
  auto bw = std::make_unique<rt::BufferedWriter>(*s);
  return newChannel(s, std::move(br), std::move(bw), cfg, kC2S, kS2C,
                    server ? DirServerToClient : DirClientToServer,
                    server ? DirClientToServer : DirServerToClient,
                    PublicIdentity{Bytes(32, 0xAB), Bytes(1568, 0xCD)});
}

rt::Task<void> drain(rt::Stream& s, Bytes& out) {
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n.ok()) co_return;
    out.insert(out.end(), buf, buf + *n);
  }
}

rt::Task<void> receiveAll(Channel& ch) {
  for (int i = 0; i < 256; ++i) {
    auto m = co_await ch.Receive();
    if (!m.ok()) break;
  }
  (void)co_await ch.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  Config cfg;
  // Small bounds keep frames short enough for the fuzzer to reach every check.
  cfg.MaxFrame = 300;
  cfg.PadTo = 64;

  // The sender seals into a pipe whose far end collects the wire bytes.
  auto [sendEnd, sendTap] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> sendStream(std::move(sendEnd));
  auto sender = makeChannel(sendStream, false, cfg);

  // One task collects everything the sender writes; each op takes what
  // arrived since the last one.
  Bytes sent;
  sched.Spawn(drain(*sendTap, sent));

  Bytes wire;
  Bytes last;
  size_t i = 0;
  auto take = [&](size_t n) {
    n = std::min(n, size - i);
    std::span<const uint8_t> s(data + i, n);
    i += n;
    return s;
  };
  while (i < size) {
    const uint8_t op = data[i++];
    const size_t len = i < size ? data[i++] : 0;
    switch (op % 4) {
      case 0:
      case 1: {
        const auto msg = take(len);
        sched.Spawn([](Channel& ch, std::span<const uint8_t> m) -> rt::Task<void> {
          (void)co_await ch.Send(m);
        }(*sender, msg));
        sched.RunReady();
        Bytes frame = std::move(sent);
        sent.clear();
        if (frame.empty()) break;
        if (op % 4 == 1 && i < size) {
          const size_t bit = data[i++];
          frame[(bit / 8) % frame.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        wire.insert(wire.end(), frame.begin(), frame.end());
        last = std::move(frame);
        break;
      }
      case 2:
        wire.insert(wire.end(), last.begin(), last.end());
        break;
      default: {
        const auto raw = take(len);
        wire.insert(wire.end(), raw.begin(), raw.end());
      }
    }
  }

  auto [recvEnd, feedEnd] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> recvStream(std::move(recvEnd));
  auto receiver = makeChannel(recvStream, true, cfg);
  sched.Spawn([](rt::Stream& s, Bytes w) -> rt::Task<void> {
    if (!w.empty()) (void)co_await s.Write(w);
    (void)s.Close();
  }(*feedEnd, std::move(wire)));
  sched.Spawn(receiveAll(*receiver));
  sched.RunReady();

  sched.Spawn([](Channel& ch) -> rt::Task<void> { (void)co_await ch.Close(); }(*sender));
  sched.RunReady();
  return 0;
}
