// Tests of the socket adapter over a recording socket and a virtual clock.
#include "core/wsconn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/scheduler.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct SocketLog {
  std::vector<Bytes> sent;
  int closes = 0;
};

class RecordingSocket : public BrowserSocket {
 public:
  explicit RecordingSocket(SocketLog* log) : log_(log) {}
  void Send(std::span<const uint8_t> p) override { log_->sent.emplace_back(p.begin(), p.end()); }
  void Close() override { ++log_->closes; }

 private:
  SocketLog* log_;
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class WSConnTest : public ::testing::Test {
 protected:
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  SocketLog log;
  wsConn conn{std::make_unique<RecordingSocket>(&log)};

  // Starts a task and runs it as far as it goes; the result appears in *out.
  template <typename T>
  void Start(rt::Task<T> task, std::optional<T>* out) {
    sched.Spawn([](rt::Task<T> t, std::optional<T>* o) -> rt::Task<void> { o->emplace(co_await std::move(t)); }(
                                                           std::move(task), out));
    sched.RunReady();
  }
  // Read of up to n bytes: (text read, error text).
  std::optional<qm::Result<size_t>> result;
  Bytes readBuf;
  void StartRead(size_t n) {
    readBuf.assign(n, 0);
    result.reset();
    Start(conn.Read(readBuf), &result);
  }
  std::string ReadText() const {
    return std::string(readBuf.begin(), readBuf.begin() + static_cast<long>(result->value()));
  }
  void Advance(rt::Duration d) {
    clock.Advance(d);
    sched.RunReady();
  }
};

TEST_F(WSConnTest, ReadsDrainMessagesAsOneStream) {
  conn.onBinary(B("hello "));
  conn.onBinary(B("world"));
  StartRead(4);
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(ReadText(), "hell");
  StartRead(100);
  EXPECT_EQ(ReadText(), "o world");
  // Nothing buffered: the reader waits until a message arrives.
  StartRead(100);
  EXPECT_FALSE(result);
  conn.onBinary(B("!"));
  sched.RunReady();
  ASSERT_TRUE(result);
  EXPECT_EQ(ReadText(), "!");
}

TEST_F(WSConnTest, BytesBeforeAFailureComeFirst) {
  struct Case {
    const char* name;
    void (wsConn::*event)();
    std::string want;
  };
  const Case cases[] = {{"close event", &wsConn::onClose, "EOF"}, {"error event", &wsConn::onError, "websocket error"}};
  for (const Case& c : cases) {
    SocketLog l;
    wsConn w(std::make_unique<RecordingSocket>(&l));
    w.onBinary(B("tail"));
    (w.*c.event)();
    // The browser's usual order: error, then close. The first failure stays.
    w.onClose();
    Bytes buf(10);
    std::optional<qm::Result<size_t>> r;
    Start(w.Read(buf), &r);
    ASSERT_TRUE(r && r->ok()) << c.name;
    EXPECT_EQ(r->value(), 4u);
    r.reset();
    Start(w.Read(buf), &r);
    ASSERT_TRUE(r && !r->ok()) << c.name;
    EXPECT_EQ(r->error().Message(), c.want) << c.name;
    // Writes after a failure send nothing.
    std::optional<qm::Result<size_t>> wr;
    Start(w.Write(B("x")), &wr);
    ASSERT_TRUE(wr && !wr->ok());
    EXPECT_EQ(wr->error().Message(), "io: read/write on closed pipe");
    EXPECT_TRUE(l.sent.empty());
  }
}

TEST_F(WSConnTest, FailureWakesAWaitingReader) {
  StartRead(10);
  EXPECT_FALSE(result);
  conn.onError();
  sched.RunReady();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().Message(), "websocket error");
}

TEST_F(WSConnTest, Deadlines) {
  // Already passed, nothing buffered: at once.
  conn.SetDeadline(clock.Now() - 1ms);
  StartRead(10);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().Message(), "i/o timeout");
  // Already passed, bytes buffered: the bytes.
  conn.onBinary(B("ab"));
  StartRead(10);
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(ReadText(), "ab");

  // A later deadline set while a reader waits: it keeps waiting under it.
  conn.SetDeadline(clock.Now() + 1s);
  StartRead(10);
  EXPECT_FALSE(result);
  conn.SetDeadline(clock.Now() + 5s);
  sched.RunReady();
  Advance(2s);
  EXPECT_FALSE(result);
  Advance(3s);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().Message(), "i/o timeout");

  // The zero time removes the deadline.
  conn.SetDeadline(rt::Time{});
  StartRead(10);
  Advance(1000s);
  EXPECT_FALSE(result);
  conn.onBinary(B("late"));
  sched.RunReady();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(ReadText(), "late");
}

TEST_F(WSConnTest, WritesAndClose) {
  std::optional<qm::Result<size_t>> w;
  Start(conn.Write(B("frame")), &w);
  ASSERT_TRUE(w && w->ok());
  EXPECT_EQ(w->value(), 5u);
  w.reset();
  Start(conn.Write({}), &w);
  ASSERT_TRUE(w && w->ok());
  EXPECT_EQ(log.sent, (std::vector<Bytes>{B("frame"), Bytes{}}));

  conn.onBinary(B("left"));
  conn.Close();
  conn.Close();
  EXPECT_EQ(log.closes, 1);
  w.reset();
  Start(conn.Write(B("x")), &w);
  ASSERT_TRUE(w && !w->ok());
  EXPECT_EQ(w->error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(log.sent.size(), 2u);
  // A local close records no error: buffered bytes, then the end of stream,
  // and the close event that follows changes nothing.
  StartRead(10);
  EXPECT_EQ(ReadText(), "left");
  conn.onClose();
  StartRead(10);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().Message(), "EOF");
  EXPECT_EQ(conn.RemoteAddr(), "browser");
}

TEST_F(WSConnTest, WaitOpen) {
  std::optional<qm::Error> r;
  Start(conn.waitOpen(10s), &r);
  Advance(9s);
  EXPECT_FALSE(r);
  Advance(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message(), "timed out connecting to relay");

  for (void (wsConn::*event)() : {&wsConn::onOpen, &wsConn::onError}) {
    SocketLog l;
    wsConn w(std::make_unique<RecordingSocket>(&l));
    std::optional<qm::Error> got;
    Start(w.waitOpen(10s), &got);
    (w.*event)();
    sched.RunReady();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok()) << got->Message();
  }
}

TEST_F(WSConnTest, ControlMessages) {
  std::optional<qm::Result<std::string>> r;
  Start(conn.control(600s), &r);
  conn.onText(R"({"type":"paired","role":"server"})");
  sched.RunReady();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), R"({"type":"paired","role":"server"})");

  // At most four pending; later ones are dropped.
  for (int i = 1; i <= 6; ++i) conn.onText(std::to_string(i));
  for (const char* want : {"1", "2", "3", "4"}) {
    r.reset();
    Start(conn.control(600s), &r);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value(), want);
  }
  r.reset();
  Start(conn.control(600s), &r);
  Advance(599s);
  EXPECT_FALSE(r);
  Advance(1s);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().Message(), "timed out waiting for relay control message");

  // A failure ends a waiting control with the recorded error.
  r.reset();
  Start(conn.control(600s), &r);
  conn.onError();
  conn.onClose();
  sched.RunReady();
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().Message(), "websocket error");
}

}  // namespace
}  // namespace core
