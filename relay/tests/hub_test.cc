// The room hub seen from outside: real sockets against a running relay (the
// hub behind a small in-process HTTP loop, and quillmar-relay itself when the
// build has it).
#include "relay/hub.h"
#include "relay/tests/hub_harness.h"
#include "ws/conn.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

namespace {

using namespace std::chrono_literals;
using hubtest::InProcessRelay;
using hubtest::JoinRoom;
using hubtest::UpgradeRequest;
using hubtest::ProcessRelay;
using wstest::B;
using wstest::Bytes;
using wstest::Frame;
using wstest::RawPeer;
using wstest::S;

#ifdef QM_RELAY_BIN
const std::string kRelayBinary = QM_RELAY_BIN;
#else
const std::string kRelayBinary;
#endif

// Long enough that no test on a loaded machine sees a partner wait end; a
// waiting peer whose client has gone frees its room at once anyway.
constexpr auto kShortWait = 10s;


Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + seed);
  return b;
}

enum class Kind { InProcess, Executable };

class HubTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Executable) {
      if (kRelayBinary.empty() || !std::filesystem::exists(kRelayBinary)) GTEST_SKIP() << "no quillmar-relay in this build";
      auto p = std::make_unique<ProcessRelay>(kRelayBinary);
      ASSERT_TRUE(p->ready()) << "quillmar-relay did not start";
      relay_ = std::move(p);
    } else {
      relay_ = std::make_unique<InProcessRelay>(kShortWait);
    }
  }

  RawPeer Connect() {
    auto p = RawPeer::Connect(relay_->port());
    EXPECT_TRUE(p) << "connect";
    return std::move(*p);
  }

  // A WebSocket in room (the text as it goes into the query).
  RawPeer Join(const std::string& room) { return JoinRoom(relay_->port(), room); }

  // A plain HTTP exchange on a connection of its own: the whole reply.
  std::string Exchange(const std::string& request) {
    RawPeer p = Connect();
    p.Send(request);
    std::string head = p.ReadHead();
    size_t len = 0;
    std::smatch m;
    static const std::regex cl("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase);
    if (std::regex_search(head, m, cl)) len = std::stoul(m[1]);
    if (len > 0 && p.Fill(len, 5s)) return head + S(p.Take(len));
    return head;
  }

  std::vector<std::string> UpgradeFailures() {
    std::vector<std::string> out;
    for (auto& l : relay_->Log())
      if (l.find("upgrade failed") != std::string::npos) out.push_back(l);
    return out;
  }

  std::unique_ptr<hubtest::Relay> relay_;
};

std::string ReadText(RawPeer& p) {
  auto f = p.ReadFrame();
  if (!f) return "<nothing>";
  EXPECT_EQ(f->b0, 0x81) << "a control message is one final text frame";
  EXPECT_FALSE(f->masked);
  return S(f->payload);
}

std::optional<Bytes> ReadBinary(RawPeer& p) {
  auto f = p.ReadFrame();
  if (!f) return std::nullopt;
  EXPECT_EQ(f->b0, 0x82) << "forwarded as one final binary frame";
  EXPECT_FALSE(f->masked);
  return f->payload;
}

void ExpectCloseThenEOF(RawPeer& p, const char* who) {
  auto f = p.ReadFrame();
  ASSERT_TRUE(f) << who << ": no Close frame";
  EXPECT_EQ(f->b0, 0x88) << who;
  EXPECT_TRUE(f->payload.empty()) << who;
  EXPECT_TRUE(p.WaitEOF()) << who << ": connection stays open";
}

// The peer is the waiting one: nothing arrives while it waits.
bool IsWaiting(RawPeer& p) { return p.Quiet(50ms); }

TEST_P(HubTest, PairsServerFirstAndForwardsBothWaysUnchanged) {
  RawPeer a = Join("r");
  EXPECT_TRUE(IsWaiting(a));
  RawPeer b = Join("r");
  EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"client"})");
  // A was told before B, so its message is already there.
  ASSERT_TRUE(a.Fill(2, 100ms)) << "the waiting peer must be told first";
  EXPECT_EQ(ReadText(a), R"({"type":"paired","role":"server"})");
  EXPECT_EQ(relay::kPairedServer.size(), 33u);
  EXPECT_EQ(relay::kPairedClient.size(), 33u);

  for (size_t size : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65536), ws::kSizeCap}) {
    Bytes ab = Pattern(size, 1), ba = Pattern(size, 2);
    a.Send(Frame(0x82, ab));
    auto got = ReadBinary(b);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == ab) << size;
    b.Send(Frame(0x82, ba));
    got = ReadBinary(a);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == ba) << size;
  }
}

TEST_P(HubTest, TextIsDroppedAndBinaryOrderKept) {
  RawPeer a = Join("room");
  RawPeer b = Join("room");
  ReadText(a);
  ReadText(b);
  for (int i = 0; i < 50; i++) {
    if (i % 10 == 0) a.Send(Frame(0x81, B(R"({"type":"paired","role":"server"})")));
    a.Send(Frame(0x82, B("m" + std::to_string(i))));
  }
  for (int i = 0; i < 50; i++) {
    auto got = ReadBinary(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(S(*got), "m" + std::to_string(i));
  }
  EXPECT_TRUE(b.Quiet(50ms)) << "text messages are never forwarded";
}

TEST_P(HubTest, ThirdPeerIsRefusedAndThePairUndisturbed) {
  RawPeer a = Join("r");
  RawPeer b = Join("r");
  ReadText(a);
  ReadText(b);
  RawPeer c = Join("r");
  std::string full = ReadText(c);
  EXPECT_EQ(full, R"({"type":"error","reason":"room is full"})");
  EXPECT_EQ(full.size(), 40u);
  ExpectCloseThenEOF(c, "refused peer");
  a.Send(Frame(0x82, B("still here")));
  auto got = ReadBinary(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), "still here");
}

// However one side ends, the other is sent a Close frame and closed, and the
// room can be used again at once.
TEST_P(HubTest, EitherSideEndingTearsThePairDownAndFreesTheRoom) {
  wstest::FrameSpec overCap;
  overCap.declaredLength = ws::kSizeCap + 1;
  struct Case {
    const char* name;
    Bytes wire;          // what A sends; empty: A drops the connection
  } cases[] = {
      {"close frame", Frame(0x88, {})},
      {"connection dropped", {}},
      {"RSV1 set", Frame(0xc2, B("x"))},
      {"unmasked frame", Frame(0x82, B("x"), false)},
      {"opcode 3", Frame(0x83, B("x"))},
      {"frame over the cap", wstest::EncodeFrame(overCap)},
      {"continuation first", Frame(0x80, B("x"))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string room = "end" + std::to_string(n++);
    auto a = std::make_unique<RawPeer>(Join(room));
    RawPeer b = Join(room);
    ReadText(*a);
    ReadText(b);
    if (c.wire.empty()) {
      a.reset();
    } else {
      a->Send(c.wire);
    }
    ExpectCloseThenEOF(b, "partner");
    if (a) {
      // One Close frame, whichever path sends it: the reply to A's Close,
      // or the teardown's.
      ExpectCloseThenEOF(*a, "ending side");
    }
    // Free again: a newcomer waits, the next one pairs with it, a third is
    // refused. The late loop of the old pair must not free the new pair's room.
    RawPeer d = Join(room);
    for (int tries = 0; !IsWaiting(d) && tries < 20; tries++) {
      EXPECT_EQ(ReadText(d), R"({"type":"error","reason":"room is full"})");
      d = Join(room);  // the old pair's second loop had not finished yet
    }
    RawPeer e = Join(room);
    EXPECT_EQ(ReadText(d), R"({"type":"paired","role":"server"})");
    EXPECT_EQ(ReadText(e), R"({"type":"paired","role":"client"})");
    RawPeer f = Join(room);
    EXPECT_EQ(ReadText(f), R"({"type":"error","reason":"room is full"})");
  }
}

TEST_P(HubTest, PingBetweenFragmentsIsAnsweredAndTheMessageForwardedWhole) {
  RawPeer a = Join("r");
  RawPeer b = Join("r");
  ReadText(a);
  ReadText(b);
  a.Send(Frame(0x02, B("frag-1/")));
  a.Send(Frame(0x89, B("are you there")));
  auto pong = a.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_EQ(S(pong->payload), "are you there");
  a.Send(Frame(0x80, B("frag-2")));
  auto got = ReadBinary(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), "frag-1/frag-2");
}

TEST_P(HubTest, RoomNamesAreDecodedThenComparedByteForByte) {
  // Each row: two query texts; whether they name the same room.
  struct {
    std::string first, second;
    bool same;
  } cases[] = {
      {"r", "R", false},
      {"a+b", "a%20b", true},
      {"x&room=y", "x", true},  // the first value counts
      {"caf%C3%A9", "caf\xC3\xA9", true},
      {"room1", "room1%00", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    std::string prefix = "n" + std::to_string(n++);
    RawPeer a = Join(prefix + c.first);
    ASSERT_TRUE(IsWaiting(a));
    RawPeer b = Join(prefix + c.second);
    if (c.same) {
      EXPECT_EQ(ReadText(a), R"({"type":"paired","role":"server"})");
      EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"client"})");
    } else {
      EXPECT_TRUE(IsWaiting(a));
      EXPECT_TRUE(IsWaiting(b));
    }
  }
}

TEST_P(HubTest, MissingRoomIsABadRequest) {
  for (std::string target : {"/ws", "/ws?room=", "/ws?other=r", "/ws?room=%zz", "/ws?room;x=r"}) {
    SCOPED_TRACE(target);
    std::string reply = Exchange(UpgradeRequest(target, "Connection: close\r\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nmissing room\n")) << reply;
  }
  EXPECT_TRUE(UpgradeFailures().empty());
}

TEST_P(HubTest, RequestsThatAreNotUpgradesGetAnEmpty200AndOneLogLine) {
  struct {
    const char* name;
    std::string request;
    std::string log;
  } cases[] = {
      {"plain GET", "GET /ws?room=r HTTP/1.1\r\nHost: x\r\n\r\n", "upgrade failed: ws: not a websocket upgrade request"},
      {"Connection without the token", "GET /ws?room=r HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: k\r\n\r\n",
       "upgrade failed: ws: not a websocket upgrade request"},
      {"other protocol", "GET /ws?room=r HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n",
       "upgrade failed: ws: not a websocket upgrade request"},
      {"no key", "GET /ws?room=r HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "upgrade failed: ws: missing Sec-WebSocket-Key"},
      {"empty key", "GET /ws?room=r HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:\r\n\r\n",
       "upgrade failed: ws: missing Sec-WebSocket-Key"},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Sec-WebSocket-Accept"), std::string::npos);
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (lines = UpgradeFailures()).size() <= logged; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back(), c.log);
    logged++;
  }
  if (auto* p = dynamic_cast<ProcessRelay*>(relay_.get())) {
    static const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d upgrade failed: ws: .*)");
    int n = 0;
    for (auto& l : p->RawLog()) n += std::regex_match(l, stamped);
    EXPECT_EQ(n, int(logged)) << "each line with the local date and time in front";
  }
}

TEST_P(HubTest, HandshakeReplyIsExactlyThreeHeaders) {
  RawPeer p = Connect();
  p.Send(
      "GET /ws?room=hs HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: chat\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  EXPECT_EQ(p.ReadHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_P(HubTest, FrameSentWithTheUpgradeRequestIsNotLost) {
  RawPeer a = Join("early");
  // Seated before B arrives: the 101 reaches A a moment before its seat is
  // taken, and a relay with several threads may seat B in between.
  ASSERT_TRUE(IsWaiting(a));
  RawPeer b = Connect();
  Bytes first = Frame(0x82, B("sent with the request"));
  b.Send(UpgradeRequest("/ws?room=early") + S(first));
  EXPECT_EQ(b.ReadHead().rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"client"})");
  EXPECT_EQ(ReadText(a), R"({"type":"paired","role":"server"})");
  auto got = ReadBinary(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), "sent with the request");
}

// A waiting peer is read while it waits: its Ping is answered at once, and
// its binary message is kept and reaches the partner first.
TEST_P(HubTest, WhatAWaitingPeerSendsReachesThePartnerOnceThePairForms) {
  RawPeer a = Join("w");
  a.Send(Frame(0x82, {}));  // an empty message is a message too
  a.Send(Frame(0x82, B("before the partner")));
  a.Send(Frame(0x89, B("p")));
  auto pong = a.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8a);
  RawPeer b = Join("w");
  EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"client"})");
  auto empty = ReadBinary(b);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto got = ReadBinary(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), "before the partner");
  EXPECT_EQ(ReadText(a), R"({"type":"paired","role":"server"})");
}

// A waiting peer that leaves gives its room up at once: the next newcomer
// waits instead of pairing with a closed socket.
TEST_P(HubTest, AWaitingPeerThatLeftFreesTheRoom) {
  {
    RawPeer gone = Join("left");
    ASSERT_TRUE(IsWaiting(gone));
    gone.ShutdownWrite();
    // The relay answers the end of stream by closing its side, after it has
    // given the room up: no need to guess how long that takes.
    ExpectCloseThenEOF(gone, "the peer that left");
  }
  RawPeer b = Join("left");
  EXPECT_TRUE(IsWaiting(b));
  RawPeer c = Join("left");
  EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"server"})");
  EXPECT_EQ(ReadText(c), R"({"type":"paired","role":"client"})");
}

// The native client role against the relay: two dialled connections pair,
// read their roles as text messages and exchange binary messages.
TEST_P(HubTest, ClientRoleConnectionsPairAndExchange) {
  boost::asio::io_context io;
  auto session = [&](std::string first) -> boost::asio::awaitable<std::string> {
    auto conn = co_await ws::Dial("127.0.0.1", std::to_string(relay_->port()), "/ws?room=dial");
    if (!conn) co_return "dial: " + conn.error().Message();
    auto c = conn.value();
    auto role = co_await c->ReadMessage();
    if (!role || role->type != ws::TextMessage) co_return "no role";
    std::string out = S(role->payload);
    if (!first.empty()) co_await c->WriteBinary(B(first));
    auto msg = co_await c->ReadMessage();
    if (!msg) co_return out + " | " + msg.error().Message();
    out += " | " + S(msg->payload);
    if (first.empty()) co_await c->WriteBinary(B("reply"));
    co_await c->Close();
    co_return out;
  };
  auto one = boost::asio::co_spawn(io, session(""), boost::asio::use_future);
  std::thread t([&] { io.run_for(std::chrono::milliseconds(100)); });  // let the first one wait
  t.join();
  io.restart();
  auto two = boost::asio::co_spawn(io, session("hello"), boost::asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(one.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(one.get(), R"({"type":"paired","role":"server"} | hello)");
  EXPECT_EQ(two.get(), R"({"type":"paired","role":"client"} | reply)");
}

// Pairs in many rooms at once, both sides sending at the same time.
TEST_P(HubTest, ManyPairsForwardIndependently) {
  constexpr int kPairs = 16, kMessages = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kPairs; i++) {
    threads.emplace_back([&, i] {
      std::string room = "many" + std::to_string(i);
      RawPeer a = Join(room);
      RawPeer b = Join(room);
      // Either may have been seated first.
      std::string ra = ReadText(a), rb = ReadText(b);
      if (ra.find("paired") == std::string::npos || rb.find("paired") == std::string::npos || ra == rb) {
        ADD_FAILURE() << room << ": " << ra << " / " << rb;
        failures++;
        return;
      }
      for (int m = 0; m < kMessages; m++) {
        a.Send(Frame(0x82, Pattern(100 + 997 * m, uint8_t(i))));
        b.Send(Frame(0x82, Pattern(50 + 499 * m, uint8_t(i + 100))));
        auto x = ReadBinary(b), y = ReadBinary(a);
        if (!x || *x != Pattern(100 + 997 * m, uint8_t(i)) || !y || *y != Pattern(50 + 499 * m, uint8_t(i + 100))) {
          ADD_FAILURE() << room << " message " << m << ": " << (x ? "wrong bytes" : "nothing") << " at b, "
                        << (y ? "wrong bytes" : "nothing") << " at a";
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Relays, HubTest, ::testing::Values(Kind::InProcess, Kind::Executable),
                         [](const auto& p) { return p.param == Kind::InProcess ? "InProcess" : "Executable"; });

// The wait for a partner (short here; the executable always waits 600 s).
TEST(HubWait, LonePeerIsSentAwayAndTheRoomFreed) {
  InProcessRelay relay(300ms);
  auto join = [&](const std::string& room) { return JoinRoom(relay.port(), room); };
  auto start = std::chrono::steady_clock::now();
  RawPeer a = join("lonely");
  std::string msg = ReadText(a);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(msg, R"({"type":"error","reason":"timed out waiting for a peer"})");
  EXPECT_EQ(msg.size(), 56u);
  ExpectCloseThenEOF(a, "timed-out peer");
  EXPECT_EQ(relay.hub().WaitingRooms(), 0u);

  RawPeer b = join("lonely");
  EXPECT_TRUE(IsWaiting(b));
  RawPeer c = join("lonely");
  EXPECT_EQ(ReadText(b), R"({"type":"paired","role":"server"})");
  EXPECT_EQ(ReadText(c), R"({"type":"paired","role":"client"})");
  // A pair is not subject to the wait.
  std::this_thread::sleep_for(400ms);
  b.Send(Frame(0x82, B("later")));
  auto got = ReadBinary(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), "later");
  EXPECT_EQ(relay.hub().ActiveRooms(), 1u);
  EXPECT_EQ(relay.hub().WaitingRooms(), 0u);
}

// A message that has started must finish in time, on two I/O threads: the
// first stalled message ends the pair, however many messages the connection
// finished before (its deadline timer outlives each of them).
TEST(HubMessageDeadline, AHalfSentMessageEndsThePair) {
  relay::HubLimits limits;
  limits.messageTimeout = 1s;
  InProcessRelay relay(10s, 2, limits);
  auto join = [&](const std::string& room) { return JoinRoom(relay.port(), room); };
  RawPeer a = join("slow");
  RawPeer b = join("slow");
  // On two threads either may be seated first; the roles do not matter here.
  for (RawPeer* p : {&a, &b}) EXPECT_EQ(ReadText(*p).rfind(R"({"type":"paired","role":)", 0), 0u);
  const Bytes whole = Frame(0x82, Pattern(3000, 7));
  const Bytes head(whole.begin(), whole.begin() + 1000), rest(whole.begin() + 1000, whole.end());
  for (int i = 0; i < 3; i++) {
    // In two parts: the relay waits for the rest, well within the deadline.
    a.Send(head);
    std::this_thread::sleep_for(50ms);
    a.Send(rest);
    auto got = ReadBinary(b);
    ASSERT_TRUE(got) << "message " << i;
    EXPECT_EQ(*got, Pattern(3000, 7));
  }
  a.Send(head);  // and no more
  ExpectCloseThenEOF(b, "partner of the stalled sender");
  EXPECT_TRUE(a.WaitEOF()) << "the stalled sender stays connected";
  for (int i = 0; i < 200 && relay.hub().ActiveRooms() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.hub().ActiveRooms(), 0u);
}

TEST(RoomFromTarget, FirstDecodedValue) {
  struct {
    std::string target, want;
  } cases[] = {
      {"/ws?room=abc", "abc"},
      {"/ws?room=a+b%2Fc", "a b/c"},
      {"/ws?x=1&room=two&room=three", "two"},
      {"/ws?room=%zz&room=ok", "ok"},  // a malformed item is skipped
      {"/ws?room=a;b&room=c", "c"},    // so is one with a semicolon
      {"/ws?ro%6Fm=k", "k"},           // keys are decoded too
      {"/ws?room", ""},
      {"/ws?room=", ""},
      {"/ws", ""},
      {"/ws?room=%", ""},
      {"/ws?room=%4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::RoomFromTarget(c.target), c.want) << c.target;
}

}  // namespace
