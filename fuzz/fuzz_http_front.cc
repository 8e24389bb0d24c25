// Fuzzes the relay's HTTP front door, two ways per input (bit 7 of byte 0):
//
// - In memory: the server's RequestReader reads the stream in pieces, never
//   more than the room it grants, through request heads, bodies (chunked,
//   with extensions and trailers), Transfer-Encoding and Content-Length
//   combinations and pipelined requests; every head's X-Forwarded-For goes
//   through ClientAddress with a set of named proxies. The buffer must never
//   hold more than kMaxBufferedBytes, and only a named proxy's
//   X-Forwarded-For may replace the peer's address.
// - The connection loop: the real ServeConnection serves the stream from a
//   Unix socket pair (it takes a TCP socket object and only reads, writes,
//   waits on and closes the descriptor), with its deadlines, Expect,
//   keep-alive, routing, the static handler and the WebSocket upgrade
//   hand-over. Each answer must start as HTTP/1.x does.
//
// Input layout: byte 0 bits 0-6 give the piece size (16-byte units), bit 7
// the way; byte 1 asks for a filler (low 6 bits: size in 64 KiB units, high
// 2 bits: where; see expand) so a short input can reach and pass every size
// limit; byte 2 picks the peer address; the rest is the stream.
// -malloc_limit_mb (scripts/fuzz) makes any single allocation beyond the
// limits a finding.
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
#include <string>
#include <string_view>
#include <vector>

#include "relay/admission.h"
#include "relay/assetfs.h"
#include "relay/fileserver.h"
#include "relay/request_reader.h"
#include "relay/server.h"
#include "relay/static_handler.h"
#include "relay/ws_handover.h"
#include "ws/conn.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kFillUnit = 64 * 1024;
constexpr size_t kMaxFill = 63 * kFillUnit;  // past every limit of the server
constexpr size_t kMaxPieces = 64;
// Reads per request stream in the in-memory way. Tiny pieces stay tiny for
// an input as the fuzzer wrote it, but a filler of megabytes read 1 to 16
// bytes at a time made one input cost up to 4 million parser calls; here
// it costs at most this many.
constexpr size_t kMaxReads = 1024;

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
    relay::ExchangeHandover handover(ex);
    auto conn = co_await ws::Upgrade(handover);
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

const relay::AddressSet& trustedProxies() {
  static const relay::AddressSet* set = [] {
    auto* s = new relay::AddressSet;
    std::string bad;
    if (!s->Parse({"127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"}, &bad)) std::abort();
    return s;
  }();
  return *set;
}

// Every X-Forwarded-For value in order, joined by "," (as the server does).
std::string forwardedFor(const boost::beast::http::request_header<>& head) {
  std::string out;
  for (const auto& f : head) {
    if (!boost::beast::iequals(f.name_string(), "X-Forwarded-For")) continue;
    if (!out.empty()) out += ",";
    out.append(f.value().data(), f.value().size());
  }
  return out;
}

void checkClient(const boost::beast::http::request_header<>& head, const asio::ip::address& peer) {
  const auto& trusted = trustedProxies();
  const asio::ip::address client = relay::ClientAddress(peer, forwardedFor(head), trusted);
  // Only a named proxy's word counts. (A chain of named proxies alone, or
  // one ending in garbage, leaves the last trusted hop as the client.)
  if (!trusted.Contains(peer) && client != peer) __builtin_trap();
  (void)relay::AddressKey(client);
  (void)relay::TransferEncodingOK(head);
}

// The in-memory way: the server's reader, fed as the socket loop feeds it.
void readInMemory(std::string_view stream, size_t piece0, const asio::ip::address& peer) {
  const size_t piece = std::max(piece0, stream.size() / kMaxReads + 1);
  boost::beast::flat_buffer buf;
  relay::RequestReader reader;
  size_t off = 0;
  for (int requests = 0; requests < 64;) {
    const auto st = reader.Parse(buf);
    if (buf.size() > relay::kMaxBufferedBytes) __builtin_trap();
    if (st == relay::RequestReader::Status::kRefused) {
      (void)relay::RequestReader::StatusLine(reader.refusal());
      return;
    }
    if (st == relay::RequestReader::Status::kHead) checkClient(reader.Head(), peer);
    if (st == relay::RequestReader::Status::kDone) {
      const relay::Request req = reader.Take();
      checkClient(req.base(), peer);
      reader.Reset();
      ++requests;
      continue;
    }
    // kNeedMore or a body to come: read what the room allows, as a socket
    // read of at most `piece` bytes would.
    const size_t room = reader.ReadRoom(buf);
    if (off == stream.size() || room == 0) return;
    const size_t n = std::min({piece, room, stream.size() - off});
    auto dst = buf.prepare(n);
    std::memcpy(dst.data(), stream.data() + off, n);
    buf.commit(n);
    off += n;
  }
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
  if (size < 3) return 0;
  const size_t piece0 = 1 + size_t(data[0] & 0x7f) * 16;
  const std::string_view stream = expand(data + 3, size - 3, data[1]);
  if ((data[0] & 0x80) == 0) {
    // Peers: named proxies (v4, v6, in a prefix) and strangers.
    static const std::array<asio::ip::address, 6> peers = {
        asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1"),
        asio::ip::make_address("10.1.2.3"),  asio::ip::make_address("fd00::7"),
        asio::ip::make_address("203.0.113.5"), asio::ip::make_address("2001:db8::5")};
    readInMemory(stream, piece0, peers[data[2] % peers.size()]);
    return 0;
  }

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
