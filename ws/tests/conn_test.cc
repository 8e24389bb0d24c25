// The WebSocket connection over a real loopback socket, with a raw peer that
// writes exact (and wrong) frames and checks exactly what comes back.
#include "ws/conn.h"

#include "ws/tests/raw_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wstest::B;
using wstest::Bytes;
using wstest::Frame;
using wstest::FrameSpec;
using wstest::RawPeer;

// Bytes climb by 7 modulo 256 from seed: with seed 0 they run 0, 7, 14, and index 37 wraps to 3
// (259 - 256). The sequence repeats only after 256 bytes, so a lost or shifted byte shows up when
// payloads are compared.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

// Two threads run io_, so coroutines make progress while the test body blocks on the raw peer or
// on a future.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping makes run() return even with operations still pending. The join must come before the
  // members are destroyed, because destroying a joinable std::thread terminates the process.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The connection under test and the raw socket at its other end; early
  // holds bytes "already read" by an HTTP layer before the hand-over.
  std::pair<ws::ConnPtr, RawPeer> Pair(bool isClient, const Bytes& early = {}) {
    // Port 0 lets the kernel choose a free port. The blocking connect can finish before accept is
    // called, because the acceptor is already listening and the kernel queues the connection.
    ws::tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
    auto peer = RawPeer::Connect(acc.local_endpoint().port());
    ws::tcp::socket s(io_);
    acc.accept(s);
    boost::beast::flat_buffer fb;
    if (!early.empty()) {
      auto out = fb.prepare(early.size());
      std::memcpy(out.data(), early.data(), early.size());
      fb.commit(early.size());
    }
    return {std::make_shared<ws::Conn>(std::move(s), std::move(fb), isClient), std::move(*peer)};
  }

  // Results travel through an optional: futures want a default value.
  // Each operation runs on a strand of its own, as the relay runs a
  // connection's work when it has more than one I/O thread: a completion
  // then never runs (and lets the test drop the connection) while the
  // initiating thread is still releasing the connection's I/O lock.
  template <typename T>
  std::future<std::optional<T>> Start(asio::awaitable<T> a) {
    // The lambda captures nothing and takes op by value, so the coroutine frame owns all it needs
    // after this function returns.
    auto wrap = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
    return asio::co_spawn(asio::make_strand(io_), wrap(std::move(a)), asio::use_future);
  }
  template <typename T>
  static T Get(std::future<std::optional<T>>& f) {
    // After a timeout there is no T to return, so the process ends instead of hanging the run. An
    // exception thrown in the coroutine is rethrown by f.get() below.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  // Blocks the test thread until the operation ends, so it suits only operations that need nothing
  // further from the peer. Where the peer must act meanwhile, use Start, then Get.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    auto f = Start(std::move(a));
    return Get(f);
  }

  asio::io_context io_;
  // Keeps run() from returning while no operation is pending, as when the threads start in SetUp.
  // It is optional so that TearDown can drop it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The key is hashed as text and never decoded, so one that is not valid base64 still has a digest.
TEST(AcceptKey, DigestOfTheKeyExactlyAsReceived) {
  struct {
    std::string key, want;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455 section 1.3
      {"not base64!!", "3HJBRCWiSIpqSKnGol2rp5VmWqw="},
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::acceptKey(c.key), c.want) << c.key;
}

// "upgrades" rules out prefix matching, "up grade" shows that inner spaces are kept, and
// "keep-alive,,upgrade" shows that an empty item does not end the search.
TEST(HeaderContainsToken, ItemsTrimmedAndCaseFolded) {
  struct {
    std::string value;
    bool want;
  } cases[] = {
      {"Upgrade", true},           {"upgrade", true},       {"keep-alive, Upgrade", true},
      {" keep-alive ,\tUPGRADE ", true}, {"keep-alive", false}, {"upgrades", false},
      {"up grade", false},         {"", false},             {"keep-alive,,upgrade", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::headerContainsToken(c.value, "upgrade"), c.want) << c.value;
}

// Every way a peer can break the framing rules, and what ReadMessage says.
TEST_F(ConnTest, ReadMessageRefusesMalformedInput) {
  const size_t half = ws::kSizeCap / 2;
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Builds a header that promises len bytes. As the third fragment, declared(1, 0x80) follows two
  // of 2097152 bytes, which together reach the cap of 4194304 exactly, so its single byte is the
  // one too many.
  auto declared = [](uint64_t len, uint8_t b0 = 0x82) {
    FrameSpec f;
    f.b0 = b0;
    f.declaredLength = len;
    return wstest::EncodeFrame(f);  // header only: no payload follows
  };
  // In a frame's first byte 0x80 is FIN, 0x70 the reserved bits and the low four bits the opcode:
  // 0xc2 is FIN, RSV1 and binary, while 0x92 is FIN, RSV3 and binary.
  struct Case {
    const char* name;
    Bytes wire;
    bool endStream;  // half-close after the bytes
    std::string want;
  } cases[] = {
      {"RSV1 set", Frame(0xc2, B("x")), false, "ws: reserved bits set"},
      {"RSV3 set", Frame(0x92, B("x")), false, "ws: reserved bits set"},
      {"unmasked frame", Frame(0x82, B("x"), false), false, "ws: unmasked client frame"},
      {"opcode 3", Frame(0x83, B("x")), false, "ws: unknown opcode 0x3"},
      {"opcode 0xb", Frame(0x8b, B("")), false, "ws: unknown opcode 0xb"},
      {"continuation first", Frame(0x80, B("x")), false, "ws: continuation without start"},
      {"data frame mid-message", concat({Frame(0x02, B("a")), Frame(0x81, B("b"))}), false,
       "ws: new data frame started mid-message"},
      // No payload is sent: the cap must be checked on the header alone.
      {"frame one byte over the cap", declared(ws::kSizeCap + 1), false, "ws: frame exceeds size cap"},
      {"64-bit length with top bit", declared(uint64_t(1) << 63), false, "ws: frame exceeds size cap"},
      {"third 2 MiB fragment", concat({Frame(0x02, Pattern(half)), Frame(0x00, Pattern(half)), declared(1, 0x80)}),
       false, "ws: message exceeds size cap"},
      {"end of stream before a frame", {}, true, "EOF"},
      {"end of stream inside the header", {0x82}, true, "unexpected EOF"},
      {"end of stream inside the payload", declared(10), true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case keeps bytes left over from a refused frame out of the next one.
    auto [conn, peer] = Pair(false);
    // The read starts before the peer sends: Send blocks, and a case of 4 MiB could fill the
    // socket buffers with nobody draining them.
    auto f = Start(conn->ReadMessage());
    peer.Send(c.wire);
    // Cases without the half-close leave the stream open, so their error has to come from the
    // bytes sent and not from an end of stream.
    if (c.endStream) peer.ShutdownWrite();
    auto r = Get(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(ConnTest, ReadMessageAssemblesWholeMessages) {
  const size_t half = ws::kSizeCap / 2;
  Bytes full = Pattern(ws::kSizeCap);
  Bytes firstHalf(full.begin(), full.begin() + half), secondHalf(full.begin() + half, full.end());
  // The header takes 14 bytes here: 2 fixed, 8 of length and 4 of masking key.
  FrameSpec longForm;  // a 3-byte payload with a needlessly long 64-bit length
  longForm.payload = B("abc");
  longForm.lenForm = 64;
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    int type;
    Bytes want;
  } cases[] = {
      {"exactly the cap in one frame", {Frame(0x82, full)}, ws::BinaryMessage, full},
      {"two 2 MiB fragments", {Frame(0x02, firstHalf), Frame(0x80, secondHalf)}, ws::BinaryMessage, full},
      {"empty binary", {Frame(0x82, {})}, ws::BinaryMessage, {}},
      {"text", {Frame(0x81, B("hi"))}, ws::TextMessage, B("hi")},
      {"non-minimal length", {wstest::EncodeFrame(longForm)}, ws::BinaryMessage, B("abc")},
      // Pongs are skipped; control frames are not held to 125 bytes or FIN.
      {"pong skipped", {Frame(0x0a, Pattern(300)), Frame(0x82, B("x"))}, ws::BinaryMessage, B("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = Pair(false);
    auto f = Start(conn->ReadMessage());
    for (const auto& fr : c.frames) peer.Send(fr);
    auto r = Get(f);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->type, c.type);
    EXPECT_TRUE(std::ranges::equal(r->payload, c.want));
    EXPECT_TRUE(peer.Quiet(20ms)) << "nothing is sent back for data or pongs";
  }
}

TEST_F(ConnTest, PingBetweenFragmentsIsAnsweredAndTheMessageContinues) {
  auto [conn, peer] = Pair(false);
  auto f = Start(conn->ReadMessage());
  peer.Send(Frame(0x02, B("ab")));
  peer.Send(Frame(0x89, B("ping!")));
  // The pong is awaited before the last fragment is sent, so the answer cannot depend on the
  // message being complete.
  auto pong = peer.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_FALSE(pong->masked);
  EXPECT_EQ(wstest::S(pong->payload), "ping!");
  peer.Send(Frame(0x80, B("cd")));
  auto r = Get(f);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->type, ws::BinaryMessage);
  EXPECT_EQ(wstest::S(r->payload), "abcd");
}

TEST_F(ConnTest, CloseFrameIsAnsweredAndEndsTheStream) {
  auto [conn, peer] = Pair(false);
  auto f = Start(conn->ReadMessage());
  // FIN is clear, so the message is still open when the Close frame arrives; the read reports
  // ErrEOF and does not return the partial payload.
  peer.Send(Frame(0x02, B("discarded")));
  // The payload is status code 1000 (3 * 256 + 232). The reply does not echo it: its payload is
  // empty and its header is 2 bytes.
  peer.Send(Frame(0x88, {0x03, 0xe8}));
  auto r = Get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ws::ErrEOF));
  auto reply = peer.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->b0, 0x88);
  EXPECT_TRUE(reply->payload.empty());
  EXPECT_EQ(reply->headerLen, 2u);
}

TEST_F(ConnTest, BytesReadBeforeTheHandOverComeFirst) {
  Bytes early = Frame(0x82, B("early"));
  Bytes partial = Frame(0x82, B("split"));
  // The masked frame is 11 bytes: 2 fixed, 4 of key and 5 of payload. The first 3 stop after one
  // key byte, so the second read must join buffered bytes with those from the socket.
  early.insert(early.end(), partial.begin(), partial.begin() + 3);  // half a header of the next
  auto [conn, peer] = Pair(false, early);
  // Nothing has been sent on the socket yet, so this read can finish only from the early bytes.
  auto r = Run(conn->ReadMessage());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(wstest::S(r->payload), "early");
  auto f = Start(conn->ReadMessage());
  peer.Send(Bytes(partial.begin() + 3, partial.end()));
  auto r2 = Get(f);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(wstest::S(r2->payload), "split");
}

TEST_F(ConnTest, WritesOneUnmaskedFrameWithTheShortestHeader) {
  struct {
    // Lengths on both sides of each change of form: up to 125 fits the second byte, up to 65535
    // adds 2 bytes, and anything longer adds 8. No masking key is counted, as this is the server
    // role.
    size_t len, header;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  auto [conn, peer] = Pair(false);
  for (const auto& c : cases) {
    Bytes p = Pattern(c.len, 3);
    // An Error converts to true when it is set, so false means success. The peer reads only
    // afterwards, so the whole frame must fit in the socket buffers for Run to return.
    EXPECT_FALSE(Run(conn->WriteBinary(p)));
    auto got = peer.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->b0, 0x82) << c.len;
    EXPECT_FALSE(got->masked);
    EXPECT_EQ(got->headerLen, c.header) << c.len;
    EXPECT_TRUE(std::ranges::equal(got->payload, p)) << c.len;
  }
  EXPECT_FALSE(Run(conn->WriteText(std::string_view("{}"))));
  auto text = peer.ReadFrame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->b0, 0x81);
  EXPECT_EQ(wstest::S(text->payload), "{}");
}

TEST_F(ConnTest, CloseSendsOneCloseFrameThenEndsTheStream) {
  auto [conn, peer] = Pair(false);
  EXPECT_FALSE(Run(conn->Close()));
  Run(conn->Close());  // harmless: nothing more is sent
  auto got = peer.ReadFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->b0, 0x88);
  EXPECT_TRUE(got->payload.empty());
  EXPECT_TRUE(peer.WaitEOF());
  EXPECT_TRUE(Run(conn->WriteBinary(B("late")))) << "a write after Close fails";
}

TEST_F(ConnTest, CloseWakesABlockedRead) {
  auto [conn, peer] = Pair(false);
  auto f = Start(conn->ReadMessage());
  // The short wait gives the read time to block and shows that it does not end by itself before
  // Close is called.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  Run(conn->Close());
  EXPECT_FALSE(Get(f).ok());
}

// Two tasks on two threads write large frames at once; every frame must
// arrive whole (a frame's payload is one repeated byte, the writer's tag).
TEST_F(ConnTest, ConcurrentWritersNeverInterleave) {
  auto [conn, peer] = Pair(false);
  constexpr int kFrames = 60;
  constexpr size_t kLen = 100000;
  // The connection is passed by value, so each writer's coroutine holds its own reference for as
  // long as it runs.
  auto writer = [](ws::ConnPtr c, uint8_t tag) -> asio::awaitable<int> {
    Bytes p(kLen, tag);
    int failures = 0;
    for (int i = 0; i < kFrames; i++) failures += bool(co_await c->WriteBinary(p));
    co_return failures;
  };
  auto a = Start(writer(conn, 'a'));
  auto b = Start(writer(conn, 'b'));
  int seen[2] = {0, 0};
  // The peer must keep reading while both writers run: 120 frames of 100000 bytes are 12 MB, and a
  // writer waits once the socket buffers are full.
  for (int i = 0; i < 2 * kFrames; i++) {
    auto got = peer.ReadFrame();
    ASSERT_TRUE(got) << "frame " << i;
    ASSERT_EQ(got->payload.size(), kLen);
    uint8_t tag = got->payload[0];
    ASSERT_TRUE(tag == 'a' || tag == 'b');
    ASSERT_EQ(std::count(got->payload.begin(), got->payload.end(), tag), long(kLen)) << "frame " << i;
    seen[tag - 'a']++;
  }
  EXPECT_EQ(Get(a), 0);
  EXPECT_EQ(Get(b), 0);
  EXPECT_EQ(seen[0], kFrames);
  EXPECT_EQ(seen[1], kFrames);
}

TEST_F(ConnTest, ClientRoleMasksWithFreshKeysAndRefusesMaskedFrames) {
  auto [conn, peer] = Pair(true);
  std::set<uint32_t> keys;
  for (int i = 0; i < 4; i++) {
    Bytes p = Pattern(1000, uint8_t(i));
    EXPECT_FALSE(Run(conn->WriteBinary(p)));
    auto got = peer.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->masked);
    // 2 fixed bytes, 2 of extended length because 1000 is over 125, and 4 of masking key.
    EXPECT_EQ(got->headerLen, 8u);
    // ReadFrame has already removed the mask, so a match shows that the payload was masked with
    // the key sent in the header.
    EXPECT_TRUE(std::ranges::equal(got->payload, p));
    uint32_t k;
    std::memcpy(&k, got->key, 4);
    keys.insert(k);
  }
  // Asks for two different keys among the four, not four, so a chance repeat of one key does not
  // fail the test.
  EXPECT_GT(keys.size(), 1u) << "the masking key must not repeat";

  peer.Send(Frame(0x82, B("plain"), false));
  auto r = Run(conn->ReadMessage());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(wstest::S(r->payload), "plain");
  // The refused frame comes last, because the connection is not expected to be readable after a
  // framing error.
  peer.Send(Frame(0x82, B("masked"), true));
  auto bad = Run(conn->ReadMessage());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ws: masked server frame");
}

}  // namespace
