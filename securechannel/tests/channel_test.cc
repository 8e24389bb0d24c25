// Tests of the transport channel: wire bytes, ratchet, padding, bounds, tampering, first error wins, Close.
#include "securechannel/channel.h"

#include <botan_all.h>
#include <gtest/gtest.h>

#include "korvex/aead.h"
#include "securechannel/tests/channel_testing.h"

namespace securechannel {
namespace {

using testing::B;
using testing::ReadUpTo;
using testing::TappedPipe;
using testing::TapStream;
using testing::WriteAll;

// Drives channels built directly from two fixed keys, without a handshake, over in-memory pipes on
// a single scheduler with a virtual clock. Sent bytes are captured from the pipe, split into
// frames and opened with a second implementation of the key chain and nonce, so an error shared by
// both channel ends would still show. Other cases write hand-made or rearranged frames into a
// receiving channel and check the exact error text, the recorded error and how often the stream
// was closed.
const SecretBytes kC2S(32, 0x11);
// Differs from the other key, so a frame opened with the wrong direction's chain cannot pass by
// accident.
const SecretBytes kS2C(32, 0x22);

// The members are filler bytes rather than real keys; the tests use this identity only for its
// fingerprint.
PublicIdentity FakePeer(uint8_t fill) { return PublicIdentity{Bytes(32, fill), Bytes(1568, fill)}; }

Config Cfg(int64_t maxFrame = DefaultMaxFrame, int64_t padTo = DefaultPadTo) {
  Config c;
  c.MaxFrame = maxFrame;
  c.PadTo = padTo;
  return c;
}

// Both ends get the two keys in the same order, and only the direction bytes swap with the server
// flag. The peer fill differs too: a client sees 0x5E and a server sees 0xC1, so a mixed-up peer
// identity would change the fingerprint.
std::unique_ptr<Channel> Make(std::shared_ptr<rt::Stream> s, const Config& cfg, bool server) {
  auto br = std::make_unique<rt::BufferedReader>(*s);
  auto bw = std::make_unique<rt::BufferedWriter>(*s);
  return newChannel(s, std::move(br), std::move(bw), cfg, kC2S, kS2C, server ? DirServerToClient : DirClientToServer,
                    server ? DirClientToServer : DirServerToClient, FakePeer(server ? 0xC1 : 0x5E));
}

// The derivations written out independently of the channel: RFC 5869 with
// the salt spelled out as 64 zero bytes.
struct RefRatchet {
  SecretBytes ck;
  // Both outputs come from the same chain key, so the message key must be derived before ck is
  // overwritten. The 64-byte result opens one frame, and the new 32-byte ck replaces the old one.
  SecretBytes Next() {
    auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
    const std::vector<uint8_t> salt(64, 0);
    const std::string mi = "KORVEX-SC-v3 message-key", ci = "KORVEX-SC-v3 chain-next";
    SecretBytes mk = kdf->derive_key(64, ck, salt, std::vector<uint8_t>(mi.begin(), mi.end()));
    ck = kdf->derive_key(32, ck, salt, std::vector<uint8_t>(ci.begin(), ci.end()));
    return mk;
  }
};

// Opens one raw frame (without its length prefix) the way a peer would.
qm::Result<Bytes> RefOpen(const SecretBytes& mk, uint8_t dir, uint64_t seq, std::span<const uint8_t> sealed) {
  uint8_t n[32] = {};
  n[0] = dir;
  // Writes the number big-endian into bytes 24 to 31: i = 0 puts the lowest byte at n[31], and i =
  // 7 puts the highest at n[24]. Bytes 1 to 23 stay zero.
  for (int i = 0; i < 8; ++i) n[31 - i] = static_cast<uint8_t>(seq >> (8 * i));
  auto aead = korvex::NewAEAD(mk);
  const std::string ad = "KORVEX-SC-v3 frame";
  return (*aead)->Open({}, n, sealed, std::span(reinterpret_cast<const uint8_t*>(ad.data()), ad.size()));
}

// Splits a byte stream into frames (length prefix removed).
std::vector<Bytes> SplitFrames(const Bytes& wire) {
  std::vector<Bytes> frames;
  size_t i = 0;
  while (i + 4 <= wire.size()) {
    // The prefix counts the sealed bytes only: 00 00 01 20 is 288, so the next frame starts 292
    // bytes further on.
    uint32_t l = (uint32_t{wire[i]} << 24) | (uint32_t{wire[i + 1]} << 16) | (uint32_t{wire[i + 2]} << 8) | wire[i + 3];
    frames.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(i + 4),
                        wire.begin() + static_cast<std::ptrdiff_t>(i + 4 + l));
    i += 4 + l;
  }
  // The loop stops when fewer than four bytes are left, so a stray partial prefix is caught here.
  EXPECT_EQ(i, wire.size()) << "trailing bytes after the last frame";
  return frames;
}

// Puts back the prefix that SplitFrames removed, so captured frames can be delivered in another
// order.
Bytes Frame(const Bytes& sealed) {
  Bytes f = {static_cast<uint8_t>(sealed.size() >> 24), static_cast<uint8_t>(sealed.size() >> 16),
             static_cast<uint8_t>(sealed.size() >> 8), static_cast<uint8_t>(sealed.size())};
  f.insert(f.end(), sealed.begin(), sealed.end());
  return f;
}

// The scheduler is constructed from the clock, so clock must stay declared before sched. With
// virtual time, a test can let minutes pass without waiting.
struct ChannelTest : ::testing::Test {
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};

  template <typename T>
  T Run(rt::Task<T> t) {
    // An empty result means the task could not finish, for example a read with no writer left to
    // wake it.
    auto r = sched.BlockOn(std::move(t));
    EXPECT_TRUE(r.has_value()) << "task deadlocked";
    return std::move(*r);
  }

  // Sends each message from a client channel and returns what reached the wire.
  Bytes WireOf(const Config& cfg, const std::vector<Bytes>& messages) {
    // The pipe has to be buffered: nobody reads until all messages are sent, and on an unbuffered
    // pipe the first Send would wait forever.
    auto [a, b] = TappedPipe({.buffered = true});
    auto client = Make(a, cfg, false);
    for (const Bytes& m : messages) EXPECT_TRUE(Run(client->Send(m)).ok());
    (void)Run(client->Close());  // closes the writing end: the reader gets the frames, then EOF
    return Run(ReadUpTo(*b, SIZE_MAX));
  }
};

TEST_F(ChannelTest, MessagesFlowBothWaysOverASynchronousPipe) {
  auto [a, b] = TappedPipe();
  auto client = Make(a, Cfg(), false);
  auto server = Make(b, Cfg(), true);
  EXPECT_EQ(client->PeerFingerprint(), FakePeer(0x5E).Fingerprint());

  // Both directions at once: each side sends while the other receives, and
  // the unbuffered pipe makes every Send wait for the peer's Receive.
  std::vector<Bytes> atServer, atClient;
  // The messages are taken by value so that the coroutine's frame owns them across suspensions.
  // The channel is a reference and must outlive the task.
  auto sendAll = [](Channel& c, std::vector<Bytes> msgs) -> rt::Task<void> {
    for (auto& m : msgs) EXPECT_TRUE((co_await c.Send(m)).ok());
  };
  auto recvN = [](Channel& c, int n, std::vector<Bytes>& out) -> rt::Task<void> {
    for (int i = 0; i < n; ++i) {
      auto m = co_await c.Receive();
      EXPECT_TRUE(m.ok()) << m.error().Message();
      if (m.ok()) out.push_back(m.value());
    }
  };
  // The empty message checks that zero bytes still travel as a frame of their own, and the long
  // ones span many padding buckets.
  const std::vector<Bytes> up = {B("hello"), Bytes(), Bytes(5000, 0x7F)};
  const std::vector<Bytes> down = {B("hi"), Bytes(70000, 0x01)};
  sched.Spawn(sendAll(*client, up));
  sched.Spawn(sendAll(*server, down));
  sched.Spawn(recvN(*server, 3, atServer));
  sched.Spawn(recvN(*client, 2, atClient));
  sched.RunReady();
  // RunReady also returns when the remaining tasks are all stuck, so this check is what rules out
  // a deadlock.
  EXPECT_EQ(sched.LiveTasks(), 0u);
  EXPECT_EQ(atServer, up);
  EXPECT_EQ(atClient, down);
  // Numbers start at 0, so after three messages the next one is 3; the two directions count
  // separately.
  EXPECT_EQ(client->nextSendSeq(), 3u);
  EXPECT_EQ(server->nextRecvSeq(), 3u);
  EXPECT_EQ(server->nextSendSeq(), 2u);
}

TEST_F(ChannelTest, FrameSizesFollowThePaddingBucket) {
  struct Case {
    int64_t padTo;
    size_t message;
    uint32_t sealed;
  };
  // The sealed size is the message plus 5 header bytes, rounded up to a multiple of padTo, plus a
  // 32-byte tag. With 256, a message of 251 fills one bucket (256 + 32 = 288), while 252 needs 257
  // and so takes two (512 + 32 = 544). A padTo of 1 adds no padding: 0 + 5 + 32 = 37. Zero and
  // negative values are expected to act like 256.
  const Case cases[] = {
      {256, 0, 288}, {256, 251, 288}, {256, 252, 544}, {256, 1000, 1056}, {0, 251, 288} /* 0 means 256 */,
      {1, 0, 37},    {1, 1000, 1037}, {-5, 252, 544},  {16, 11, 48},      {16, 12, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "padTo=" << c.padTo << " message=" << c.message);
    Bytes wire = WireOf(Cfg(0, c.padTo), {Bytes(c.message, 0xAB)});
    // The four prefix bytes come on top of the sealed size and are not counted in the prefix
    // itself.
    ASSERT_EQ(wire.size(), 4u + c.sealed);
    EXPECT_EQ(wire[0] << 24 | wire[1] << 16 | wire[2] << 8 | wire[3], static_cast<int>(c.sealed));
  }
}

TEST_F(ChannelTest, FramesMatchAnIndependentDecoding) {
  // The 300-byte message needs 305 bytes with its header and so fills two buckets, which covers
  // padding beyond the first.
  const std::vector<Bytes> messages = {B("first"), Bytes(), Bytes(300, 0x5A)};
  Bytes wire = WireOf(Cfg(), messages);
  std::vector<Bytes> frames = SplitFrames(wire);
  ASSERT_EQ(frames.size(), 3u);
  RefRatchet ref{kC2S};
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    // The chain moves one step per frame, the empty one included; skipping a step would make the
    // later frames fail to open.
    SecretBytes mk = ref.Next();
    // Sequence numbers count from 0 here because no fin was sent on this
    // bare channel; the direction byte is the client's.
    auto inner = RefOpen(mk, 0x43, k, frames[k]);
    ASSERT_TRUE(inner.ok()) << inner.error().Message();
    const Bytes& p = inner.value();
    ASSERT_EQ(p.size() % 256, 0u);
    EXPECT_EQ(p[0], 0x02);
    // The plaintext is a type byte, a four-byte big-endian message length, the message from offset
    // 5, then the padding.
    const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    ASSERT_EQ(n, messages[k].size());
    EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 5 + n), messages[k]);
    EXPECT_TRUE(std::all_of(p.begin() + 5 + n, p.end(), [](uint8_t x) { return x == 0; })) << "padding is zeros";
    // The same frame does not open under the other direction byte or number.
    EXPECT_FALSE(RefOpen(mk, 0x53, k, frames[k]).ok());
    EXPECT_FALSE(RefOpen(mk, 0x43, k + 1, frames[k]).ok());
  }
}

TEST(ChannelRatchet, StepsMatchTheReferenceAndCannotGoBack) {
  ratchet r{kS2C};
  RefRatchet ref{kS2C};
  std::vector<SecretBytes> keys;
  for (int k = 0; k < 4; ++k) {
    auto mk = r.next();
    ASSERT_TRUE(mk.ok());
    EXPECT_EQ(*mk, ref.Next()) << "message key " << k;
    // Comparing the chain key as well shows a wrong chain step at once rather than through the
    // next message key.
    EXPECT_EQ(r.ck, ref.ck) << "chain key after step " << k;
    keys.push_back(*mk);
  }
  // The chain key held now yields only later message keys.
  ratchet later{r.ck};
  // Eight further steps are compared with the four keys already used; a chain that repeated or ran
  // backwards within that range would produce a match.
  for (int k = 0; k < 8; ++k) {
    auto mk = later.next();
    for (const auto& old : keys) EXPECT_NE(*mk, old);
  }
}

TEST(ChannelNonce, LayoutIsDirectionZerosAndBigEndianSequence) {
  // All eight bytes of the number differ, so a swapped or misplaced byte changes the result; the
  // expected tail is 1 to 8 at offsets 24 to 31.
  auto n = nonce(0x53, 0x0102030405060708ULL);
  Bytes want(32, 0);
  want[0] = 0x53;
  for (int i = 0; i < 8; ++i) want[24 + i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(Bytes(n.begin(), n.end()), want);
}

TEST(ChannelPadding, UnpadTable) {
  struct Case {
    Bytes p;
    const char* err;  // nullptr: ok
    uint8_t type;
    Bytes message;
  };
  // Four bytes are too few for the header, and five are enough for an empty message. The length
  // 0xFFFFFFFF covers wraparound: 5 + 4294967295 is 4 in 32-bit arithmetic, which would wrongly
  // seem to fit in the six bytes.
  const Case cases[] = {
      {{}, "securechannel: short frame plaintext", 0, {}},
      {{2, 0, 0, 0}, "securechannel: short frame plaintext", 0, {}},
      {{2, 0, 0, 0, 0}, nullptr, 2, {}},
      {{2, 0, 0, 0, 1}, "securechannel: frame length prefix exceeds payload", 0, {}},
      {{2, 0, 0, 0, 1, 9}, nullptr, 2, {9}},
      {{7, 0, 0, 0, 1, 9, 0xFF, 0xFF}, nullptr, 7, {9}},  // padding is not inspected
      {{2, 0xFF, 0xFF, 0xFF, 0xFF, 1}, "securechannel: frame length prefix exceeds payload", 0, {}},
  };
  for (const Case& c : cases) {
    auto r = unpadPlaintext(c.p);
    if (c.err != nullptr) {
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->type, c.type);
      EXPECT_EQ(r->message, c.message);
    }
  }
  // Round trip with padding.
  auto r = unpadPlaintext(padPlaintext(FrameData, B("abc"), 256));
  EXPECT_EQ(r->message, B("abc"));
}

TEST_F(ChannelTest, MaxFrameBoundaryKeepsTheChannelAndTheSequence) {
  auto [a, b] = TappedPipe({.buffered = true});
  // A padTo of 1 removes the padding, so the limit is tested on the message length alone.
  Config cfg = Cfg(1000, 1);
  auto client = Make(a, cfg, false);
  auto server = Make(b, cfg, true);
  EXPECT_TRUE(Run(client->Send(Bytes(1000, 1))).ok());
  qm::Error tooLong = Run(client->Send(Bytes(1001, 2)));
  EXPECT_EQ(tooLong.Message(), "securechannel: message of 1001 bytes exceeds MaxFrame 1000");
  EXPECT_TRUE(client->broken().ok());
  // The refused message must not use up a number or a chain step, otherwise the receiver could not
  // open the next frame.
  EXPECT_EQ(client->nextSendSeq(), 1u);
  EXPECT_TRUE(Run(client->Send(B("after"))).ok());
  // The receiver sees both frames in sequence: no number was skipped.
  EXPECT_EQ(Run(server->Receive()).value(), Bytes(1000, 1));
  EXPECT_EQ(Run(server->Receive()).value(), B("after"));
  // An oversized message is the caller's mistake and leaves the stream usable, unlike a failure on
  // the wire.
  EXPECT_EQ(a->closes, 0);
}

TEST_F(ChannelTest, DeclaredLengthIsCheckedBeforeTheBody) {
  struct Case {
    uint32_t length;
    std::string err;
  };
  // The lower bound 37 is the smallest possible frame: 5 header bytes, an empty message and the
  // 32-byte tag. Both bounds are themselves allowed, and the neighbours 36 and 1048870 are
  // refused.
  const Case cases[] = {
      {0, "securechannel: frame length 0 outside [37, 1048869]"},
      {36, "securechannel: frame length 36 outside [37, 1048869]"},
      {1048870, "securechannel: frame length 1048870 outside [37, 1048869]"},
      {0xFFFFFFFF, "securechannel: frame length 4294967295 outside [37, 1048869]"},
      // In bounds: the length passes and the (missing) body is what fails.
      {37, "securechannel: reading frame body: unexpected EOF"},
      {1048869, "securechannel: reading frame body: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto [a, b] = TappedPipe({.buffered = true});
    auto server = Make(b, Cfg(), true);
    // One body byte follows the prefix, so an accepted length ends partway through the body, not
    // before it.
    Bytes raw = {static_cast<uint8_t>(c.length >> 24), static_cast<uint8_t>(c.length >> 16),
                 static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length), 0xEE};
    ASSERT_TRUE(Run(WriteAll(*a, raw)).ok());
    // Without this close, the accepted lengths would leave Receive waiting for the rest of the
    // body.
    a->Close();
    auto r = Run(server->Receive());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(b->closes, 1);
  }
}

TEST_F(ChannelTest, StreamEndsAreReported) {
  struct Case {
    Bytes raw;
    std::string err;
  };
  // An end before the first header byte is a plain EOF; one inside the header or body is
  // unexpected. The last row declares 256 bytes and delivers three.
  const Case cases[] = {
      {{}, "securechannel: reading frame header: EOF"},
      {{0, 0}, "securechannel: reading frame header: unexpected EOF"},
      {{0, 0, 1, 0, 1, 2, 3}, "securechannel: reading frame body: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto [a, b] = TappedPipe({.buffered = true});
    auto server = Make(b, Cfg(), true);
    ASSERT_TRUE(Run(WriteAll(*a, c.raw)).ok());
    a->Close();
    auto r = Run(server->Receive());
    EXPECT_EQ(r.error().Message(), c.err);
    // The added context wraps the stream's error, so callers can still test for it with Is.
    EXPECT_TRUE(r.error().Is(rt::ErrEOF()) || r.error().Is(rt::ErrUnexpectedEOF()));
  }
}

// Frames captured from a real client channel, replayed in manipulated order
// into a fresh server channel.
struct Captured {
  std::vector<Bytes> frames;  // sealed bytes, no prefix
};

TEST_F(ChannelTest, ReplayReorderDropFlipAndReflectionFailAuthentication) {
  Bytes wire = WireOf(Cfg(), {B("zero"), B("one"), B("two")});
  std::vector<Bytes> f = SplitFrames(wire);
  ASSERT_EQ(f.size(), 3u);
  // Takes the frame by value, so the captured original stays intact for the other cases. Bit 2303
  // is byte 287, mask 0x80.
  auto flip = [](Bytes b, size_t bit) {
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return b;
  };
  struct Case {
    std::string name;
    std::vector<Bytes> deliver;
    int okBefore;  // frames accepted before the failure
    bool reflect;  // deliver to a client channel instead of a server
  };
  // A receiver expects one particular key and number next, so okBefore counts the frames delivered
  // in their right place. For "swap later", the first frame opens and f[2] then meets the key for
  // f[1]. In "reflection" a client gets its own frame back and tries it with the other direction's
  // key.
  std::vector<Case> cases = {
      {"replay", {f[0], f[0]}, 1, false},
      {"reorder", {f[1], f[0]}, 0, false},
      {"swap later", {f[0], f[2], f[1]}, 1, false},
      {"drop", {f[0], f[2]}, 1, false},
      {"reflection", {f[0]}, 0, true},
  };
  // These messages seal to 288 bytes, so the flips touch the first byte at both ends, byte 100,
  // and the very last bit position of the frame.
  for (size_t bit : {0ul, 7ul, 8 * 100ul, 8 * 287ul + 7}) {
    cases.push_back({"flip bit " + std::to_string(bit), {f[0], flip(f[1], bit)}, 1, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TappedPipe({.buffered = true});
    auto receiver = Make(b, Cfg(), !c.reflect);
    Bytes raw;
    for (const Bytes& s : c.deliver) {
      Bytes fr = Frame(s);
      raw.insert(raw.end(), fr.begin(), fr.end());
    }
    ASSERT_TRUE(Run(WriteAll(*a, raw)).ok());
    for (int i = 0; i < c.okBefore; ++i) EXPECT_TRUE(Run(receiver->Receive()).ok());
    auto r = Run(receiver->Receive());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "securechannel: frame authentication failed (tampering, replay or reordering): "
              "korvex: message authentication failed");
    EXPECT_TRUE(r.error().Is(korvex::ErrMessageAuthentication()));
    EXPECT_EQ(b->closes, 1);
    // Broken for good: both directions report the first error.
    EXPECT_EQ(Run(receiver->Receive()).error().Message(), "receive: " + r.error().Message());
    // The first failure is returned bare, while later calls put their own "receive: " or "send: "
    // in front of the recorded error.
    EXPECT_EQ(Run(receiver->Send(B("x"))).Message(), "send: " + r.error().Message());
    EXPECT_EQ(b->closes, 1);
  }
}

TEST_F(ChannelTest, FirstErrorWinsAndTheStreamClosesOnce) {
  auto [a, b] = TappedPipe({.buffered = true});
  auto server = Make(b, Cfg(), true);
  ASSERT_TRUE(Run(WriteAll(*a, {0, 0, 0, 1})).ok());  // length 1: out of bounds
  auto first = Run(server->Receive());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "securechannel: frame length 1 outside [37, 1048869]");
  // A later, different failure (a send whose write fails) does not replace it.
  qm::Error send = Run(server->Send(B("x")));
  EXPECT_EQ(send.Message(), "send: securechannel: frame length 1 outside [37, 1048869]");
  EXPECT_TRUE(send.Is(server->broken()));
  // Closing a channel that has already failed still succeeds, and the checks below show that it
  // neither hides the cause nor closes the stream again.
  EXPECT_TRUE(Run(server->Close()).ok());
  EXPECT_EQ(server->broken(), first.error()) << "Close does not replace the recorded error";
  EXPECT_EQ(b->closes, 1);
}

TEST_F(ChannelTest, WriteAndFlushFailuresBreakTheChannel) {
  struct Case {
    size_t message;
    std::string err;
  };
  // A small frame waits in the buffer and fails at the flush; a large one is
  // written through and fails at the write.
  const Case cases[] = {
      {10, "securechannel: flushing frame: injected write failure"},
      {5000, "securechannel: writing frame: injected write failure"},
  };
  for (const Case& c : cases) {
    auto [a, b] = TappedPipe({.buffered = true});
    a->failWriteAt = 0;
    auto client = Make(a, Cfg(), false);
    qm::Error e = Run(client->Send(Bytes(c.message, 1)));
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_TRUE(e.Is(TapStream::InjectedWriteError()));
    // The caller gets the error with its "flushing" or "writing" context, but the channel keeps
    // the bare one.
    EXPECT_EQ(client->broken(), TapStream::InjectedWriteError()) << "the stream's own error is recorded";
    EXPECT_EQ(a->closes, 1);
  }
}

TEST_F(ChannelTest, CloseWakesABlockedReceiveAndIsIdempotent) {
  auto [a, b] = TappedPipe();
  auto client = Make(a, Cfg(), false);
  std::optional<qm::Result<Bytes>> got;
  auto recv = [](Channel& c, std::optional<qm::Result<Bytes>>& out) -> rt::Task<void> {
    out.emplace(co_await c.Receive());
  };
  sched.Spawn(recv(*client, got));
  // Ten virtual minutes pass to show that an idle Receive does not time out by itself.
  sched.RunFor(std::chrono::seconds(600));
  EXPECT_FALSE(got);
  EXPECT_TRUE(Run(client->Close()).ok());
  // The blocked task has finished by the time Close returns, without a further run of the
  // scheduler.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().Message(), "securechannel: reading frame header: securechannel: channel is closed or broken");
  EXPECT_TRUE(got->error().Is(ErrChannelClosed()));
  EXPECT_TRUE(Run(client->Close()).ok());
  EXPECT_EQ(Run(client->Send(B("late"))).Message(), "send: securechannel: channel is closed or broken");
  EXPECT_EQ(a->closes, 1);
  // The counters belong to the two ends separately: closing the client does not close the server's
  // own stream.
  EXPECT_EQ(b->closes, 0);
}

TEST_F(ChannelTest, FinWhereDataIsExpectedAndKeyConfirmationMismatches) {
  const Bytes tf(64, 0x3C);
  Bytes shorter(tf.begin(), tf.end() - 1);
  Bytes changed = tf;
  // Changing only the lowest bit of the last byte catches a comparison that stops early, and the
  // shorter payload catches one that accepts a matching prefix.
  changed[63] ^= 1;
  struct Case {
    std::string name;
    bool sendFin;  // else a data frame
    Bytes payload;
    bool expectFin;  // else Receive
    std::string err;
  };
  // The second row sends the right bytes as a data frame, so the frame type has to be checked
  // along with the content.
  const Case cases[] = {
      {"fin to Receive", true, tf, false, "securechannel: unexpected frame type 1"},
      {"data to expectFin", false, tf, true, "securechannel: key confirmation failed"},
      {"one byte differs", true, changed, true, "securechannel: key confirmation failed"},
      {"one byte shorter", true, shorter, true, "securechannel: key confirmation failed"},
      {"matching fin", true, tf, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TappedPipe({.buffered = true});
    auto client = Make(a, Cfg(), false);
    auto server = Make(b, Cfg(), true);
    ASSERT_TRUE(Run(c.sendFin ? client->sendFin(c.payload) : client->Send(c.payload)).ok());
    qm::Error e;
    if (c.expectFin) {
      e = Run(server->expectFin(tf));
    } else {
      e = Run(server->Receive()).error();
    }
    // Success has an empty message, so the matching row checks with the same line that no error
    // was returned.
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_EQ(server->broken().Message(), c.err);
    // A mismatch breaks the channel and closes its stream, while a matching fin leaves it open for
    // data.
    EXPECT_EQ(b->closes, c.err.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace securechannel
