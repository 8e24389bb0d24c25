// Tests of the join's wait for the relay, over a recording socket and a virtual clock.
#include "core/join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/scheduler.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Drops what is sent and reports nothing back on Close, so the connection sees just the events a
// case raises by hand.
class NullSocket : public BrowserSocket {
 public:
  void Send(std::span<const uint8_t>) override {}
  void Close() override {}
};

TEST(Join, RoomAddressEscapesLikeThePage) {
  // The name is escaped as a single query value. Left bare, the "&" would end the room parameter
  // and cut the name to "a b/c?d".
  EXPECT_EQ(RoomAddress("ws://h/ws", "a b/c?d&e"), "ws://h/ws?room=a%20b%2Fc%3Fd%26e");
  EXPECT_EQ(EncodeURIComponent("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
  // Escaping works on UTF-8 bytes, so "é" gives two escapes, and "%" is itself escaped so that it
  // cannot be read as the start of one.
  EXPECT_EQ(EncodeURIComponent("é%"), "%C3%A9%25");
}

// Each case drives the socket and returns what AwaitPairing gave: the role or
// the failure text the user sees, and whether "waiting" was reported.
TEST(Join, OutcomesOfTheWait) {
  struct Case {
    const char* name;
    std::function<void(wsConn&, rt::VirtualClock&, rt::Scheduler&)> drive;
    std::string want;  // "role:X" or the error text
    // False just for the socket that never reports anything; one that fails before opening still
    // expects true.
    bool waiting;
    // The default also serves the paired case, because the kind is compared on success as well.
    qm::ErrorKind kind = qm::ErrorKind::kUnspecified;  // of the failure
  } cases[] = {
      {"paired", [](wsConn& c, auto&, auto&) { c.onOpen(); c.onText(R"({"type":"paired","role":"client"})"); },
       "role:client", true},
      {"relay error", [](wsConn& c, auto&, auto&) { c.onOpen(); c.onText(R"({"type":"error","reason":"room is full"})"); },
       "relay: room is full", true, qm::ErrorKind::kRoomFull},
      {"relay refusal",
       [](wsConn& c, auto&, auto&) { c.onOpen(); c.onText(R"({"type":"error","reason":"too many connections"})"); },
       "relay: too many connections", true, qm::ErrorKind::kRelayRefused},
      {"bad control", [](wsConn& c, auto&, auto&) { c.onOpen(); c.onText("[1]"); }, "bad relay control message", true,
       qm::ErrorKind::kRelayProtocol},
      {"fails before open", [](wsConn& c, auto&, auto&) { c.onError(); c.onClose(); }, "relay: websocket error", true,
       qm::ErrorKind::kRelayGone},
      {"closed while waiting", [](wsConn& c, auto&, auto&) { c.onOpen(); c.onClose(); }, "relay: EOF", true,
       qm::ErrorKind::kRelayGone},
      {"never opens",
       [](wsConn&, rt::VirtualClock& clock, rt::Scheduler& s) {
         // Moving the virtual clock takes no real time; the expired wait resumes in the RunReady
         // that follows.
         clock.Advance(10s);
         s.RunReady();
       },
       "timed out connecting to relay", false, qm::ErrorKind::kTimeout},
      {"no control message",
       [](wsConn& c, rt::VirtualClock& clock, rt::Scheduler& s) {
         c.onOpen();
         // Lets the join notice the open socket and begin waiting for a control message before
         // time jumps. Without this turn the 600 seconds could count against the connect wait
         // instead.
         s.RunReady();
         clock.Advance(600s);
         s.RunReady();
       },
       "relay: timed out waiting for relay control message", true, qm::ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock, scheduler and connection per case keep timers and socket state from leaking
    // into the next one.
    rt::VirtualClock clock;
    rt::Scheduler sched{clock};
    wsConn conn{std::make_unique<NullSocket>()};
    bool waiting = false;
    std::optional<qm::Result<std::string>> got;
    // The coroutine takes its state as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda, which is gone once this statement ends, while the task is
    // still suspended.
    sched.Spawn([](wsConn& cn, bool* w, std::optional<qm::Result<std::string>>* out) -> rt::Task<void> {
      out->emplace(co_await AwaitPairing(cn, [w] { *w = true; }));
    }(conn, &waiting, &got));
    // Gives the join its first turn, so it is already waiting when the case drives the socket.
    sched.RunReady();
    c.drive(conn, clock, sched);
    sched.RunReady();
    // `got` is filled when AwaitPairing returns, so an empty one means the join is still waiting.
    ASSERT_TRUE(got.has_value());
    // Folds both outcomes into one text: role "client" becomes "role:client", and a failure is
    // compared by its message.
    EXPECT_EQ(got->ok() ? "role:" + got->value() : got->error().Message(), c.want);
    EXPECT_EQ(waiting, c.waiting);
    EXPECT_EQ(got->error().Kind(), c.kind) << qm::ErrorKindName(got->error().Kind());
  }
}

}  // namespace
}  // namespace core
