// The HTTP server in-process with test handlers: empty replies, error
// replies, taking a connection over, header sanitising, limits and routing.
#include "relay/server.h"
#include "relay/accept_loop.h"
#include "relay/tests/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace relay {
namespace {

using testing::Conn;
using testing::Get;

// The server runs on its own thread inside the test process, on a port the system picks, and the
// tests talk to it over real loopback connections as blocking clients.
class RelayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->HandleExact("/empty", [](Exchange&) -> boost::asio::awaitable<void> { co_return; });
    router->HandleExact("/error", [](Exchange& ex) -> boost::asio::awaitable<void> {
      ex.response().set("X-Kept", "yes");
      ex.response().set(http::field::content_type, "image/png");
      // Error replaces the image type set above but leaves other headers such as X-Kept in place.
      ex.Error(http::status::bad_request, "missing room");
      co_return;
    });
    router->HandleExact("/newline", [](Exchange& ex) -> boost::asio::awaitable<void> {
      ex.response().set("X-Test", "a\r\nInjected: 1");
      co_return;
    });
    router->HandleExact("/throw", [](Exchange&) -> boost::asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Not reached, but it makes the lambda a coroutine; without it the exception would leave the
      // plain call itself, before there was anything to await.
      co_return;
    });
    router->HandleExact("/static", [](Exchange& ex) -> boost::asio::awaitable<void> {
      static constexpr std::string_view kBytes = "from read-only data";
      ex.response().set(http::field::content_type, "text/plain");
      ex.SetBody(BodySource{kBytes, {}, kBytes.size()});
      co_return;
    });
    // Takes the connection over and echoes what the server had already read
    // past the request, then one more chunk read from the socket.
    router->HandleExact("/hijack", [](Exchange& ex) -> boost::asio::awaitable<void> {
      Hijacked h = ex.Hijack();
      // The buffer holds what came in behind the request. It has to be used ahead of the socket,
      // or those bytes would be missing from the new protocol's stream.
      std::string early(static_cast<const char*>(h.buffer.data().data()), h.buffer.size());
      char more[5];
      co_await boost::asio::async_read(h.socket, boost::asio::buffer(more), boost::asio::use_awaitable);
      std::string reply = "early=" + early + " more=" + std::string(more, 5);
      co_await boost::asio::async_write(h.socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
    });
    router->HandleDefault([](Exchange& ex) -> boost::asio::awaitable<void> {
      ex.response().body() = "default";
      co_return;
    });

    auto acceptor = Listen(ioc_, "127.0.0.1:0");
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().Message();
    acceptor_.emplace(std::move(acceptor).value());
    port_ = acceptor_->local_endpoint().port();
    // Spawning comes before the thread starts: run() returns at once when the io_context has no
    // work.
    boost::asio::co_spawn(ioc_, Serve(*acceptor_, router), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // stop() makes run() return, and the join ends the thread before the members it uses are
    // destroyed. TearDown runs even if SetUp failed early, when there is no thread yet.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Declared ahead of the acceptor so that it is destroyed after it; the acceptor belongs to this
  // io_context.
  boost::asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(RelayServer, HandlerThatWritesNothingGivesAnEmpty200) {
  auto r = Get(port_, "/empty");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Get("Content-Length").value_or(""), "0");
  EXPECT_FALSE(r->Has("Content-Type"));
  EXPECT_TRUE(r->Has("Date"));
  EXPECT_EQ(r->body, "");
}

TEST_F(RelayServer, ErrorReplyIsPlainText) {
  auto r = Get(port_, "/error");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(r->Get("X-Kept").value_or(""), "yes");
  EXPECT_EQ(r->body, "missing room\n");
}

TEST_F(RelayServer, LineBreaksInHeaderValuesBecomeSpaces) {
  auto r = Get(port_, "/newline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("X-Test").value_or(""), "a  Injected: 1");
  EXPECT_FALSE(r->Has("Injected"));
}

TEST_F(RelayServer, HandlerFailureIsA500AndTheConnectionCloses) {
  Conn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(RelayServer, BodyFromReadOnlyBytes) {
  auto r = Get(port_, "/static");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "from read-only data");
  auto h = testing::Fetch(port_, "HEAD", "/static");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Get("Content-Length").value_or(""), "19");
  EXPECT_EQ(h->body, "");
}

TEST_F(RelayServer, TakeoverKeepsBytesReadPastTheRequest) {
  Conn c(port_);
  // The request and the first bytes of the next protocol arrive together.
  ASSERT_TRUE(c.Send("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\nEARLY"));
  // The pause lets EARLY reach the server first. If LATER came in the same read it would count as
  // early bytes, and the handler would wait for five more that never come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Send("LATER"));
  while (c.pending().size() < 28 && c.Fill()) {
  }
  EXPECT_EQ(c.pending(), "early=EARLY more=LATER");
}

TEST_F(RelayServer, RoutesExactPathsOnly) {
  // Matching is exact on the path alone: a trailing slash or a further letter leads to the default
  // handler, a query does not.
  for (auto [path, body] : {std::pair{"/empty", ""}, {"/empty/", "default"}, {"/emptyx", "default"},
                            {"/other", "default"}, {"/empty?x=1", ""}}) {
    auto r = Get(port_, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, body) << path;
  }
}

TEST_F(RelayServer, RedirectsUncleanPathsBeforeAnyHandler) {
  // The path is cleaned to /empty while the query is copied over still escaped. A GET also gets a
  // short HTML link; the POST below is redirected without a body.
  auto r = Get(port_, "/x/../empty?q=%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Get("Location").value_or(""), "/empty?q=%20");
  EXPECT_EQ(r->Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<a href=\"/empty?q=%20\">Moved Permanently</a>.\n\n");
  auto post = testing::Fetch(port_, "POST", "//empty", "Content-Length: 0\r\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_EQ(post->body, "");
}

TEST_F(RelayServer, KeepAliveAndClose) {
  Conn c(port_);
  // Both requests go out in one write, so the second one has to survive in the read buffer until
  // the first is answered.
  ASSERT_TRUE(c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadReply());
  auto second = c.ReadReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "default");
  // HTTP/1.0 needs no Host header and does not keep the connection open by default, so the server
  // closes after this reply.
  ASSERT_TRUE(c.Send("GET /empty HTTP/1.0\r\n\r\n"));
  auto old = c.ReadReply();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(RelayServer, MalformedAndOversizedRequests) {
  struct Case {
    std::string name, request;
    int status;
  };
  // Refused requests end the connection, hence a new one for each case. The large body is just
  // declared, one byte over the limit, so 413 has to come from Content-Length without waiting for
  // the body.
  const std::vector<Case> cases = {
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"not a path", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
      {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

TEST_F(RelayServer, ContinueBeforeTheBody) {
  Conn c(port_);
  ASSERT_TRUE(c.Send("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds the body back until the interim 100 reply; a server that waited for the body
  // first would leave both sides waiting.
  auto cont = c.ReadReply(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The reply of a connection turned away, byte for byte, as each listener
// words it: the public one's body is its status line, the metrics one's ends
// in a line feed; with no status nothing is written. What the client had
// sent is read away, so it gets the reply and a clean end, not a reset.
TEST(RelayReplyAndClose, TheWholeReplyThenACleanClose) {
  struct Case {
    std::string name, status, body;
    Unread unread;
    std::string clientSent, want;
  };
  // It starts with the line break that ends the status line. The lengths below follow from the
  // body: "503 Service Unavailable" is 23 bytes, 24 with the line feed.
  const std::string kHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  const Case cases[] = {
      {"public listener", "503 Service Unavailable", "503 Service Unavailable", Unread::kDrain,
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable" + kHeaders + "Content-Length: 23\r\n\r\n503 Service Unavailable"},
      {"metrics listener", "503 Service Unavailable", "503 Service Unavailable\n", Unread::kLeave, "",
       "HTTP/1.1 503 Service Unavailable" + kHeaders + "Content-Length: 24\r\n\r\n503 Service Unavailable\n"},
      {"no status", "", "", Unread::kDrain, "GET / HTTP/1.1\r\n", ""},
  };
  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket client(ioc);
    // The kernel completes the handshake from the listen queue, so connect returns before accept
    // is called and one thread can play both sides.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    boost::asio::write(client, boost::asio::buffer(c.clientSent));
    // Waits up to 200 times 5 ms, one second, until what the client sent is there to be drained.
    // Bytes that arrived after the close would provoke a reset instead of a clean end.
    for (int i = 0; i < 200 && server.available() < c.clientSent.size(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReplyAndClose(server, c.status, c.body, c.unread);
    EXPECT_FALSE(server.is_open());
    std::string got;
    boost::system::error_code ec;
    // Reads until the connection ends: eof means a clean close, where a reset would show up as a
    // different error.
    boost::asio::read(client, boost::asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace relay
