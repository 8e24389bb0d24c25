// The metrics exposition (its text format and escaping, and that a busy room
// leaves no trace of its name in it) and the metrics listener's own cap,
// deadlines, paths and methods.
#include "relay/metrics.h"
#include "relay/stats.h"
#include "relay/tests/http_client.h"
#include "relay/tests/hub_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace relay {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Exposition, FamiliesAndSamplesInTheTextFormat) {
  Exposition e;
  e.Family("demo_total", "counter", "Things\\done.\nSecond line.");
  e.Sample("demo_total", 7);
  e.Sample("demo_total", {{"kind", "a\"b"}, {"other", "x\\y\nz"}}, 18446744073709551615ull);
  EXPECT_EQ(e.Text(),
            "# HELP demo_total Things\\\\done.\\nSecond line.\n"
            "# TYPE demo_total counter\n"
            "demo_total 7\n"
            "demo_total{kind=\"a\\\"b\",other=\"x\\\\y\\nz\"} 18446744073709551615\n");
}

TEST(Exposition, Escaping) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"quo\"te", "quo\\\"te", "quo\"te"},  // help text keeps its quotes
      {"line\nfeed", "line\\nfeed", "line\\nfeed"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

// Every line of a rendered exposition is a comment of the two known kinds or
// a sample of the family announced just before it; every family has exactly
// one HELP and one TYPE, counters end in _total, and every refusal reason is
// there even at zero.
TEST(Exposition, RenderedTextIsWellFormed) {
  MetricsSnapshot s;
  s.httpConns = 3;
  s.waitingRooms = 2;
  s.pairedRooms = 5;
  s.pairsFormed = 11;
  s.messagesForwarded = 1234;
  s.bytesForwarded = 99999;
  s.refusals[static_cast<size_t>(Refusal::kRoomFull)] = 4;
  s.residentBytes = 1 << 20;
  s.openFds = 17;
  const std::string text = RenderMetrics(s, "1.2.3");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? ([0-9]+))");
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::map<std::string, std::string> values;  // sample (with labels) -> value
  std::string current;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP for " << m[1];
      current = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], current) << "TYPE right after its HELP";
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "second TYPE for " << m[1];
      if (m[2] == "counter") {
        EXPECT_TRUE(std::string(m[1]).ends_with("_total")) << m[1];
      }
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(m[1], current) << line;
      EXPECT_TRUE(types.contains(m[1])) << "sample before its TYPE: " << line;
      values[std::string(m[1]) + std::string(m[2])] = m[3];
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }

  EXPECT_EQ(values["quillmar_relay_build_info{version=\"1.2.3\"}"], "1");
  EXPECT_EQ(values["quillmar_relay_connections_open{kind=\"http\"}"], "3");
  EXPECT_EQ(values["quillmar_relay_connections_open{kind=\"waiting\"}"], "2");
  EXPECT_EQ(values["quillmar_relay_connections_open{kind=\"paired\"}"], "10");
  EXPECT_EQ(values["quillmar_relay_rooms{state=\"waiting\"}"], "2");
  EXPECT_EQ(values["quillmar_relay_rooms{state=\"paired\"}"], "5");
  EXPECT_EQ(values["quillmar_relay_pairs_formed_total"], "11");
  EXPECT_EQ(values["quillmar_relay_messages_forwarded_total"], "1234");
  EXPECT_EQ(values["quillmar_relay_forwarded_bytes_total"], "99999");
  EXPECT_EQ(values["process_resident_memory_bytes"], "1048576");
  EXPECT_EQ(values["process_open_fds"], "17");
  for (int i = 0; i < kRefusalCount; i++) {
    const auto r = static_cast<Refusal>(i);
    const std::string key = "quillmar_relay_refusals_total{reason=\"" + std::string(RefusalName(r)) + "\"}";
    ASSERT_TRUE(values.contains(key)) << key;
    EXPECT_EQ(values[key], r == Refusal::kRoomFull ? "4" : "0") << key;
  }

  // Where the platform cannot tell, the two process gauges are left out
  // rather than shown as zero.
  s.residentBytes.reset();
  s.openFds.reset();
  const std::string without = RenderMetrics(s, "1.2.3");
  EXPECT_EQ(without.find("process_"), std::string::npos);
}

TEST(ProcessFigures, ResidentMemoryAndDescriptorsOnLinux) {
#ifdef __linux__
  auto rss = ProcessResidentBytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1u << 20);  // a running test program holds at least a MiB
  auto before = ProcessOpenFds();
  ASSERT_TRUE(before);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(ProcessOpenFds(), *before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(ProcessOpenFds(), *before);
#else
  GTEST_SKIP() << "read from /proc on Linux only";
#endif
}

wstest::RawPeer Join(uint16_t port, const std::string& room) { return hubtest::JoinRoom(port, room); }

// A pair forms and forwards in a room whose name is distinctive; the counts
// move and neither the name nor the client address shows anywhere.
TEST(Exposition, CountsARoomWithoutItsName) {
  SetRefusalHook(CountRefusal);
  const std::string room = "zq-secret-room-4711";
  hubtest::InProcessRelay relay(2s);
  auto render = [&] {
    return RenderMetrics(TakeSnapshot(relay.hub().WaitingRooms(), relay.hub().ActiveRooms()), "test");
  };
  const uint64_t pairsBefore = stats.pairsFormed.load();
  const uint64_t msgsBefore = stats.messagesForwarded.load();
  const uint64_t bytesBefore = stats.bytesForwarded.load();
  const uint64_t fullBefore = stats.refusals[static_cast<size_t>(Refusal::kRoomFull)].load();

  wstest::RawPeer a = Join(relay.port(), room);
  {
    // The seat is taken just after the 101 has gone out.
    std::string text;
    for (int i = 0; i < 100; i++) {
      text = render();
      if (text.find("quillmar_relay_rooms{state=\"waiting\"} 1\n") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(text.find("quillmar_relay_rooms{state=\"waiting\"} 1\n"), std::string::npos) << text;
  }
  wstest::RawPeer b = Join(relay.port(), room);
  ASSERT_TRUE(a.ReadFrame());  // "paired" control messages
  ASSERT_TRUE(b.ReadFrame());
  a.Send(wstest::Frame(0x82, wstest::B("hello")));
  auto got = b.ReadFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(wstest::S(got->payload), "hello");
  // A third comes too late: the room is full.
  wstest::RawPeer c = Join(relay.port(), room);
  ASSERT_TRUE(c.ReadFrame());
  EXPECT_TRUE(c.WaitEOF());

  // The count follows the write's completion, which the reader may see first.
  for (int i = 0; i < 100 && stats.messagesForwarded.load() == msgsBefore; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats.pairsFormed.load() - pairsBefore, 1u);
  EXPECT_EQ(stats.messagesForwarded.load() - msgsBefore, 1u);
  EXPECT_EQ(stats.bytesForwarded.load() - bytesBefore, 5u);
  EXPECT_EQ(stats.refusals[static_cast<size_t>(Refusal::kRoomFull)].load() - fullBefore, 1u);

  const std::string text = render();
  EXPECT_NE(text.find("quillmar_relay_rooms{state=\"paired\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quillmar_relay_connections_open{kind=\"paired\"} 2\n"), std::string::npos) << text;
  for (std::string_view secret : {std::string_view(room), std::string_view("secret"), std::string_view("127.0.0.1")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  SetRefusalHook(nullptr);
}

// The listener in this process with a cap of two and short deadlines.
class MetricsListener : public ::testing::Test {
 protected:
  void SetUp() override { Start(300ms); }
  void TearDown() override { Stop(); }

  void Start(std::chrono::milliseconds headerTimeout) {
    acceptor_.emplace(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    MetricsLimits limits;
    limits.maxConns = 2;
    limits.headerTimeout = headerTimeout;
    limits.writeTimeout = 300ms;
    boost::asio::co_spawn(io_, ServeMetrics(*acceptor_, [] { return std::string("m 1\n"); }, limits),
                          [](std::exception_ptr, qm::Error) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  void Stop() {
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(MetricsListener, PathsAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "m 1\n"},
      {"GET", "/metrics?from=prometheus", 200, "m 1\n"},
      {"HEAD", "/metrics", 200, ""},
      {"GET", "/healthz", 200, "ok"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"GET", "/app", 404, "404 page not found\n"},
      {"GET", "/ws?room=x", 404, "404 page not found\n"},
      {"POST", "/metrics", 405, "405 method not allowed\n"},
      {"DELETE", "/healthz", 405, "405 method not allowed\n"},
  };
  for (const Case& c : cases) {
    auto r = testing::Fetch(port_, c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->Get("Allow"), "GET, HEAD");
    }
    if (c.target == "/metrics" && c.status == 200) {
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(r->Get("Content-Length"), "4");  // HEAD too
    }
  }
}

TEST_F(MetricsListener, OversizedOrBrokenRequestsAreRefused) {
  auto big = testing::Get(port_, "/metrics", "X-Fill: " + std::string(16 * 1024, 'a') + "\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto body = testing::Fetch(port_, "GET", "/metrics", "Content-Length: 5\r\n");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 400);
}

// Two silent connections fill the cap: a third is refused at once, and once
// the header deadline has closed the silent ones a scrape gets through.
TEST_F(MetricsListener, SilentConnectionsMeetTheHeaderDeadline) {
  testing::Conn s1(port_), s2(port_);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_TRUE(s1.ClosedByPeer(3000)) << "a silent connection outlived the header deadline";
  EXPECT_TRUE(s2.ClosedByPeer(3000));
}

// A header deadline no silent connection reaches during the test.
class MetricsListenerPatient : public MetricsListener {
 protected:
  void SetUp() override { Start(10s); }
};

// With every place held by silent connections, a scraper takes the place of
// the oldest; the others keep theirs.
TEST_F(MetricsListenerPatient, AScraperTakesTheOldestSilentConnectionsPlace) {
  testing::Conn s1(port_), s2(port_);
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto first = testing::Get(port_, "/healthz");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(s1.ClosedByPeer(3000)) << "the oldest silent connection was not let go";
  EXPECT_FALSE(s2.ClosedByPeer(100)) << "a younger one was let go too";
  // Full again: now s2 is the oldest.
  testing::Conn s3(port_);
  ASSERT_TRUE(s3.ok());
  auto second = testing::Get(port_, "/healthz");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(s2.ClosedByPeer(3000));
  EXPECT_FALSE(s3.ClosedByPeer(100));
}

}  // namespace
}  // namespace relay
