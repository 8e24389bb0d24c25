// Fuzzes transport frame receipt on a channel with fixed chain keys. The
// input is a script over frames sealed once at start-up: valid frames of
// every size class, fin frames, frames a key-holding peer forged with bad
// inner plaintexts (unknown type, length prefix past the payload, the
// largest frame the bound admits), frames of the other direction; and the
// script flips bits, replays, reorders, truncates, adds raw bytes and cuts
// the stream into separate writes. Part of the stream arrives in the same
// read as the handshake's last line, so the channel starts on a reader that
// already holds frame bytes.
//
// Besides memory errors, the receiver is checked for what the channel
// promises: every message it delivers is one that was sealed for that
// position, an untouched prefix of valid frames is delivered whole, and after
// the first failure every later Receive fails with the recorded error.
//
// Input layout: byte 0 bit 0 starts with key confirmation (a fin frame
// expected first); byte 1 is how many stream bytes share the handshake line's
// read; then ops of one byte (low 3 bits) each followed by their arguments.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "korvex/aead.h"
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
// Small bounds keep frames short enough for the fuzzer to reach every check.
constexpr int64_t kMaxFrame = 300;
constexpr int64_t kPadTo = 64;
// Positions in the client-to-server direction the fixtures cover: enough for
// every state of the receiver, few enough that one input costs at most this
// many ratchet steps and AEAD set-ups.
constexpr size_t kSeqs = 8;
constexpr std::string_view kLastLine = "{\"t\":\"s2\",\"enc\":\"AA==\"}\n";

enum Variant : uint8_t {
  kEmpty,         // data, no message
  kOne,           // data, 1 byte
  kBucket,        // data filling one padding bucket exactly
  kSpill,         // data one byte into the next bucket
  kMaxMessage,    // data of MaxFrame bytes
  kFin,           // key confirmation
  kReflected,     // sealed for the other direction
  kBadType,       // forged: unknown frame type
  kPrefixOver,    // forged: length prefix one past the payload
  kPrefixHuge,    // forged: length prefix 0xffffffff
  kUnpadded,      // forged: no padding at all (padding is not checked)
  kAtBound,       // forged: the largest sealed length the receiver admits
  kMinimal,       // forged: the smallest frame, 37 sealed bytes
  kOverMaxFrame,  // forged: a message one byte over MaxFrame within the bound
  kVariants
};

struct Fixture {
  Bytes wire;      // length prefix and sealed bytes
  uint8_t type;    // inner frame type
  bool opens;      // authenticates at its own position
  bool unpads;     // its inner length prefix fits
  Bytes message;   // what Receive returns for it when it is data
};

struct Fixtures {
  std::array<std::array<Fixture, kVariants>, kSeqs> at;
  Bytes tf;
};

Config fuzzConfig() {
  Config cfg;
  cfg.MaxFrame = kMaxFrame;
  cfg.PadTo = kPadTo;
  return cfg;
}

std::unique_ptr<Channel> makeChannel(std::shared_ptr<rt::Stream> s, std::unique_ptr<rt::BufferedReader> br,
                                     bool server) {
  auto bw = std::make_unique<rt::BufferedWriter>(*s);
  if (!br) br = std::make_unique<rt::BufferedReader>(*s);
  // No peer identity: the channel only hands it back and never reads it,
  // and a real one would cost every input a 1.6 KB copy.
  return newChannel(s, std::move(br), std::move(bw), fuzzConfig(), kC2S, kS2C,
                    server ? DirServerToClient : DirClientToServer, server ? DirClientToServer : DirServerToClient,
                    PublicIdentity{});
}

rt::Task<void> drain(rt::Stream& s, Bytes& out) {
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n.ok()) co_return;
    out.insert(out.end(), buf, buf + *n);
  }
}

// kSeqs frames from a real sending channel: `send` is called once per frame.
template <typename SendOne>
std::vector<Bytes> sealWithChannel(bool server, SendOne send) {
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  auto [end, tap] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> stream(std::move(end));
  auto ch = makeChannel(stream, nullptr, server);
  Bytes sent;
  sched.Spawn(drain(*tap, sent));
  std::vector<Bytes> frames;
  for (size_t k = 0; k < kSeqs; ++k) {
    qm::Error err;
    sched.Spawn([](Channel& c, SendOne& s, qm::Error& e) -> rt::Task<void> { e = co_await s(c); }(*ch, send, err));
    sched.RunReady();
    if (err || sent.empty()) std::abort();
    frames.push_back(std::move(sent));
    sent.clear();
  }
  sched.Spawn([](Channel& c) -> rt::Task<void> { (void)co_await c.Close(); }(*ch));
  sched.RunReady();
  return frames;
}

// What a peer holding the client's chain key could send at position seq: an
// arbitrary inner plaintext, sealed exactly as a channel seals.
Bytes forge(size_t seq, const Bytes& inner) {
  ratchet r;
  r.ck.assign(kC2S.begin(), kC2S.end());
  qm::Result<SecretBytes> mk = r.next();
  for (size_t i = 0; i < seq && mk.ok(); ++i) mk = r.next();
  if (!mk.ok()) std::abort();
  auto aead = korvex::NewAEAD(*mk);
  if (!aead.ok()) std::abort();
  const auto n = nonce(DirClientToServer, seq);
  Bytes sealed = (*aead)->Seal({}, n, inner, {reinterpret_cast<const uint8_t*>(frameAD.data()), frameAD.size()});
  (*aead)->Zeroize();
  Bytes wire{uint8_t(sealed.size() >> 24), uint8_t(sealed.size() >> 16), uint8_t(sealed.size() >> 8),
             uint8_t(sealed.size())};
  wire.insert(wire.end(), sealed.begin(), sealed.end());
  return wire;
}

// An inner plaintext with the given type, declared length and total size;
// the message bytes are a recognisable pattern.
Bytes inner(uint8_t type, uint32_t declared, size_t total, uint8_t fill) {
  Bytes p(total, 0);
  p[0] = type;
  p[1] = uint8_t(declared >> 24);
  p[2] = uint8_t(declared >> 16);
  p[3] = uint8_t(declared >> 8);
  p[4] = uint8_t(declared);
  for (size_t i = InnerHeaderSize; i < total && i - InnerHeaderSize < declared; ++i) p[i] = fill;
  return p;
}

const Fixtures& fixtures() {
  static const Fixtures* fx = [] {
    auto* f = new Fixtures;
    f->tf = Bytes(64, 0x7f);
    const size_t sizes[] = {0, 1, size_t(kPadTo) - InnerHeaderSize, size_t(kPadTo) - InnerHeaderSize + 1,
                            size_t(kMaxFrame)};
    for (uint8_t v = kEmpty; v <= kMaxMessage; ++v) {
      const Bytes msg(sizes[v], uint8_t(0x30 + v));
      auto frames = sealWithChannel(false, [msg](Channel& c) { return c.Send(msg); });
      for (size_t k = 0; k < kSeqs; ++k) f->at[k][v] = {std::move(frames[k]), FrameData, true, true, msg};
    }
    const Bytes tf = f->tf;
    auto fins = sealWithChannel(false, [tf](Channel& c) { return c.sendFin(tf); });
    const Bytes one{0x42};
    auto reflected = sealWithChannel(true, [one](Channel& c) { return c.Send(one); });
    const uint32_t bound = uint32_t(kMaxFrame + kPadTo + MinFrameLength);
    const size_t atBound = bound - FrameTagSize;
    for (size_t k = 0; k < kSeqs; ++k) {
      auto& row = f->at[k];
      row[kFin] = {std::move(fins[k]), FrameFin, true, true, tf};
      row[kReflected] = {std::move(reflected[k]), FrameData, false, true, {}};
      row[kBadType] = {forge(k, inner(0x07, 3, kPadTo, 0x61)), 0x07, true, true, Bytes(3, 0x61)};
      row[kPrefixOver] = {forge(k, inner(FrameData, kPadTo - 4, kPadTo, 0x62)), FrameData, true, false, {}};
      row[kPrefixHuge] = {forge(k, inner(FrameData, 0xffffffffu, kPadTo, 0x63)), FrameData, true, false, {}};
      row[kUnpadded] = {forge(k, inner(FrameData, 20, 25, 0x64)), FrameData, true, true, Bytes(20, 0x64)};
      row[kAtBound] = {forge(k, inner(FrameData, 7, atBound, 0x65)), FrameData, true, true, Bytes(7, 0x65)};
      row[kMinimal] = {forge(k, inner(FrameData, 0, InnerHeaderSize, 0)), FrameData, true, true, {}};
      row[kOverMaxFrame] = {forge(k, inner(FrameData, kMaxFrame + 1, kMaxFrame + 1 + InnerHeaderSize, 0x66)),
                            FrameData, true, true, Bytes(kMaxFrame + 1, 0x66)};
    }
    return f;
  }();
  return *fx;
}

// A frame that Receive returns as a message at its own position.
bool delivers(const Fixture& f) { return f.opens && f.unpads && f.type == FrameData; }

struct Outcome {
  std::vector<Bytes> delivered;
  bool finOk = false;
  bool checkedBroken = false;
};

rt::Task<void> receive(Channel& ch, rt::BufferedReader* line, bool expectFin, const Bytes& tf, Outcome& out) {
  // The handshake's last line comes first, through the same reader.
  for (;;) {
    auto b = co_await line->ReadByte();
    if (!b.ok() || *b == '\n') break;
  }
  qm::Error first;
  if (expectFin) {
    first = co_await ch.expectFin(tf);
    out.finOk = !first;
  }
  for (int i = 0; !first && i < 4 * int(kSeqs); ++i) {
    auto m = co_await ch.Receive();
    if (!m.ok()) {
      first = m.error();
      break;
    }
    out.delivered.push_back(std::move(*m));
  }
  if (first) {
    // First error wins: the channel stays broken and says so.
    if (!ch.broken()) __builtin_trap();
    auto again = co_await ch.Receive();
    if (again.ok() || !again.error().Message().starts_with("receive: ")) __builtin_trap();
    out.checkedBroken = true;
  }
  (void)co_await ch.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Fixtures& fx = fixtures();
  const bool expectFin = data[0] & 1;
  const size_t withLine = data[1];

  // The stream as a list of separate writes.
  std::vector<Bytes> writes(1);
  auto append = [&](std::span<const uint8_t> b) { writes.back().insert(writes.back().end(), b.begin(), b.end()); };
  const Bytes* last = nullptr;
  size_t seq = 0;
  // How many frames at the front of the stream are intact, in order and
  // deliverable: the receiver must return at least these messages.
  bool intact = true;
  std::vector<const Bytes*> mustDeliver;
  bool finSeen = !expectFin;

  size_t i = 2;
  auto arg = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = data[i++] & 7;
    switch (op) {
      case 0:
      case 1: {  // the next frame, untouched
        const uint8_t v = arg() % kVariants;
        if (seq >= kSeqs) break;
        const Fixture& f = fx.at[seq++][v];
        append(f.wire);
        last = &f.wire;
        if (intact && !finSeen) {
          intact = f.type == FrameFin && f.opens;
          finSeen = true;
        } else if (intact && delivers(f)) {
          mustDeliver.push_back(&f.message);
        } else {
          intact = false;
        }
        break;
      }
      case 2: {  // the next frame with one bit flipped
        const uint8_t v = arg() % kVariants;
        const size_t bit = (size_t(arg()) << 8) | arg();
        if (seq >= kSeqs) break;
        Bytes w = fx.at[seq++][v].wire;
        w[(bit / 8) % w.size()] ^= uint8_t(1u << (bit % 8));
        append(w);
        intact = false;
        last = nullptr;
        break;
      }
      case 3:  // the last frame again
        if (last != nullptr) append(*last);
        intact = false;
        break;
      case 4: {  // a frame from another position: reordering or a gap
        seq = arg() % kSeqs;
        const Fixture& f = fx.at[seq++][arg() % kVariants];
        append(f.wire);
        last = &f.wire;
        intact = false;
        break;
      }
      case 5: {  // raw bytes
        const size_t n = std::min<size_t>(arg(), size - i);
        append({data + i, n});
        i += n;
        intact = false;
        break;
      }
      case 6: {  // the start of the next frame only
        const uint8_t v = arg() % kVariants;
        const uint8_t cut = arg();
        if (seq >= kSeqs) break;
        const Bytes& w = fx.at[seq++][v].wire;
        append({w.data(), cut % w.size()});
        intact = false;
        break;
      }
      default:  // a new write: the receiver's reads end here
        writes.emplace_back();
    }
  }

  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  auto [recvEnd, feedEnd] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> recvStream(std::move(recvEnd));
  auto br = std::make_unique<rt::BufferedReader>(*recvStream);
  rt::BufferedReader* lineReader = br.get();
  auto receiver = makeChannel(recvStream, std::move(br), true);

  // The handshake's last line and the first stream bytes in one write.
  Bytes first(kLastLine.begin(), kLastLine.end());
  const size_t lead = std::min(withLine, writes.front().size());
  first.insert(first.end(), writes.front().begin(), writes.front().begin() + lead);
  writes.front().erase(writes.front().begin(), writes.front().begin() + lead);

  sched.Spawn([](rt::Stream& s, Bytes line, std::vector<Bytes> ws) -> rt::Task<void> {
    (void)co_await s.Write(line);
    for (const Bytes& w : ws) {
      if (!w.empty() && !(co_await s.Write(w)).ok()) break;
    }
    (void)s.Close();
  }(*feedEnd, std::move(first), std::move(writes)));
  Outcome out;
  sched.Spawn(receive(*receiver, lineReader, expectFin, fx.tf, out));
  sched.RunReady();

  // Authenticity: whatever was delivered was sealed for exactly that
  // position, and an intact prefix is delivered in full.
  if (expectFin && !out.finOk && !out.delivered.empty()) __builtin_trap();
  const size_t base = expectFin ? 1 : 0;
  for (size_t k = 0; k < out.delivered.size(); ++k) {
    bool known = false;
    for (const Fixture& f : fx.at[(base + k) % kSeqs]) known = known || (delivers(f) && f.message == out.delivered[k]);
    if (!known || base + k >= kSeqs) __builtin_trap();
  }
  if (out.delivered.size() < mustDeliver.size()) __builtin_trap();
  for (size_t k = 0; k < mustDeliver.size(); ++k) {
    if (out.delivered[k] != *mustDeliver[k]) __builtin_trap();
  }
  if (!out.checkedBroken && out.delivered.size() < 4 * kSeqs) __builtin_trap();
  return 0;
}
