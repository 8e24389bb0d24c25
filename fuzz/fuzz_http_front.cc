// Fuzzes the relay's HTTP front door as the server runs it: the connection
// loop of the real server (ServeConnection) reads the input as one client's
// byte stream, with the server's own parser and limits, through request
// heads, bodies (chunked, with extensions and trailers), Transfer-Encoding
// and Content-Length combinations, Expect, keep-alive pipelining, routing,
// the static handler and the WebSocket upgrade hand-over.
//
// Input layout: byte 0 is the size of each write to the socket (the server
// reads the stream in pieces); byte 1 asks for a filler (low 6 bits: size in
// 64 KiB units, high 2 bits: where; see expand) so a short input can reach
// and pass every size limit; the rest is the stream.
//
// The connection runs over a Unix socket pair: ServeConnection takes a TCP
// socket object, and reads, writes and closes its descriptor, which a Unix
// stream socket serves alike. -malloc_limit_mb (scripts/fuzz) turns any
// single allocation beyond the limits into a finding.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "relay/assetfs.h"
#include "relay/fileserver.h"
#include "relay/server.h"
#include "relay/static_handler.h"
#include "ws/conn.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kFillUnit = 64 * 1024;
constexpr size_t kMaxFill = 63 * kFillUnit;  // past every limit of the server
constexpr size_t kMaxPieces = 64;

// A small tree: a page, a script, a directory with a listing.
constexpr relay::EmbeddedEntry kAssets[] = {
    {"embedded/index.html", "<!doctype html><title>q</title>"},
    {"embedded/app.html", "<!doctype html><title>app</title>"},
    {"embedded/app.js", "console.log(1)"},
    {"embedded/docs/a.txt", "a"},
};

std::shared_ptr<const relay::Router> makeRouter() {
  auto fs = relay::MemFS::Sub(kAssets, "embedded");
  if (!fs.ok()) std::abort();
  auto router = std::make_shared<relay::Router>();
  // The upgrade and hand-over as the hub does them, without a room: read one
  // message through the taken-over buffer, then close.
  router->HandleExact("/ws", [](relay::Exchange& ex) -> asio::awaitable<void> {
    auto conn = co_await ws::Upgrade(ex);
    if (!conn.ok()) {
      ex.Error(boost::beast::http::status::bad_request, conn.error().Message());
      co_return;
    }
    (void)co_await (*conn)->ReadMessage();
    (void)co_await (*conn)->Close();
  });
  router->HandleDefault(relay::staticHandler(std::make_shared<relay::FileServer>(*fs)));
  return router;
}

// The stream with its filler in place. The buffer is made once, at its
// largest, so the target's own copy never counts against the malloc limit.
std::string_view expand(const uint8_t* data, size_t size, uint8_t fill) {
  static std::vector<char>* buf = new std::vector<char>(size_t{64} * 1024 + kMaxFill * 2);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t n = std::min(size_t(fill & 0x3f) * kFillUnit, kMaxFill);
  if (n == 0 || in.size() > buf->size() - n - 32) return in;
  // Where: 0 a header field after the request line; 1 a chunk at the end of
  // the head; 2 a long request target; 3 bytes at the end (a body).
  const int where = fill >> 6;
  size_t at = in.size();
  std::string pre, post;
  if (where == 0 || where == 2) {
    const size_t eol = in.find(where == 0 ? "\r\n" : " /");
    at = eol == std::string_view::npos ? in.size() : eol + 2;
    if (where == 0) pre = "X-Fill: ", post = "\r\n";
  } else if (where == 1) {
    const size_t end = in.find("\r\n\r\n");
    at = end == std::string_view::npos ? in.size() : end + 4;
    char hex[24];
    pre.assign(hex, std::snprintf(hex, sizeof hex, "%zx\r\n", n));
    post = "\r\n";
  }
  char* out = buf->data();
  size_t len = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(out + len, s.data(), s.size());
    len += s.size();
  };
  put(in.substr(0, at));
  put(pre);
  std::memset(out + len, 'a', n);
  len += n;
  put(post);
  put(in.substr(at));
  return {out, len};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)expand(nullptr, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static const auto router = makeRouter();
  if (size < 2) return 0;
  const size_t piece0 = 1 + size_t(data[0]) * 16;
  const std::string_view stream = expand(data + 2, size - 2, data[1]);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  boost::system::error_code ec;
  tcp::socket server(io);
  server.assign(tcp::v4(), fds[0], ec);
  local::socket client(io);
  client.assign(local(), fds[1], ec);
  if (ec) std::abort();

  asio::co_spawn(io, relay::ServeConnection(std::move(server), router), asio::detached);

  // The client writes its requests in pieces and half-closes; a server that
  // stops reading early (a limit, a bad request) makes the rest fail, which
  // ends the writer.
  asio::co_spawn(
      io,
      [&client, stream, piece0]() -> asio::awaitable<void> {
        const size_t piece = std::max(piece0, stream.size() / kMaxPieces + 1);
        for (size_t off = 0; off < stream.size();) {
          const size_t n = std::min(piece, stream.size() - off);
          auto [wec, wn] = co_await asio::async_write(client, asio::buffer(stream.data() + off, n), kTuple);
          if (wec) break;
          off += n;
          co_await asio::post(asio::use_awaitable);
        }
        boost::system::error_code sec;
        client.shutdown(local::socket::shutdown_send, sec);
      },
      asio::detached);

  // Everything the server answers; each answer starts as HTTP/1.1 does.
  size_t answered = 0;
  std::array<char, 8> head{};
  asio::co_spawn(
      io,
      [&client, &answered, &head]() -> asio::awaitable<void> {
        static std::vector<char> sink(1 << 16);
        for (;;) {
          auto [rec, n] = co_await client.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
          for (size_t k = 0; k < n && answered + k < head.size(); ++k) head[answered + k] = sink[k];
          answered += n;
        }
      },
      asio::detached);
  io.restart();
  io.run();
  if (answered >= 5 && std::string_view(head.data(), 5) != "HTTP/") __builtin_trap();
  return 0;
}
