// Fuzzes the relay's WebSocket reading path in server role: frame headers,
// masking, control frames between fragments, message assembly and both caps.
// The input is what a browser would send after the upgrade.
//
// Input layout: byte 0 is how many of the following bytes the HTTP reader had
// already buffered (mod 64), byte 1 how the rest trickles in (the size of each
// write to the socket); the rest is the byte stream. The connection runs over
// a Unix socket pair, so every input costs two descriptors and no TCP
// handshake, and the reader sees data arrive in pieces, waits, and resumes
// exactly as it does on a real socket.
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ws/conn.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// At most this many separate writes per input, so a long input with a tiny
// chunk size still costs a bounded number of wake-ups. Each piece costs some
// six system calls (write, wake-up, reads, re-arming); 8 rather than 16 made
// a grown corpus run ~16% faster, and the reader still runs dry and resumes.
constexpr size_t kMaxPieces = 8;
// Messages read per input; enough for any input within -max_len.
constexpr int kMaxMessages = 256;
// Binary messages written back per input. Each write is a system call and a
// drain on the other side; an input of hundreds of tiny frames spent most of
// its time there, and the write path sees nothing new after the first few.
constexpr int kEchoedMessages = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  if (size < 2) return 0;
  const size_t prebuffered = std::min<size_t>(data[0] % 64, size - 2);
  const size_t piece0 = 1 + data[1];
  const uint8_t* stream = data + 2;
  const size_t streamLen = size - 2;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The relay's connection is a TCP socket object; Conn only reads, writes,
  // waits on and closes the descriptor, which a Unix stream socket serves alike.
  tcp::socket server(io);
  boost::system::error_code ec;
  server.assign(tcp::v4(), fds[0], ec);
  local::socket browser(io);
  browser.assign(local(), fds[1], ec);
  if (ec) std::abort();

  // Bytes the HTTP reader had read past the upgrade request.
  boost::beast::flat_buffer buf;
  if (prebuffered > 0) {
    auto dst = buf.prepare(prebuffered);
    std::memcpy(dst.data(), stream, prebuffered);
    buf.commit(prebuffered);
  }

  auto conn = std::make_shared<ws::Conn>(std::move(server), std::move(buf), false);
  asio::co_spawn(
      io,
      [conn]() -> asio::awaitable<void> {
        for (int i = 0; i < kMaxMessages; ++i) {
          if (auto err = co_await conn->WaitMessage()) break;
          auto msg = co_await conn->ReadMessage();
          if (!msg.ok()) break;
          if (msg->type != ws::TextMessage && msg->type != ws::BinaryMessage) __builtin_trap();
          if (msg->payload.size() > ws::kSizeCap) __builtin_trap();
          // A relay forwards what it reads; exercise the write path with it.
          if (msg->type == ws::BinaryMessage && i < kEchoedMessages) (void)co_await conn->WriteBinary(msg->payload);
        }
        (void)co_await conn->Close();
      },
      asio::detached);

  // The browser: sends the rest in pieces, letting the reader run dry and
  // wait between them, then half-closes; and drains whatever the relay
  // answers so its writes never block on a full socket.
  asio::co_spawn(
      io,
      [&browser, stream, prebuffered, streamLen, piece0]() -> asio::awaitable<void> {
        size_t off = prebuffered;
        const size_t piece = std::max(piece0, (streamLen - off) / kMaxPieces + 1);
        while (off < streamLen) {
          const size_t n = std::min(piece, streamLen - off);
          auto [wec, wn] = co_await asio::async_write(browser, asio::buffer(stream + off, n), kTuple);
          if (wec) break;
          off += n;
          co_await asio::post(asio::use_awaitable);
        }
        boost::system::error_code sec;
        browser.shutdown(local::socket::shutdown_send, sec);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&browser]() -> asio::awaitable<void> {
        static std::vector<uint8_t> sink(1 << 16);
        for (;;) {
          auto [rec, n] = co_await browser.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
        }
      },
      asio::detached);
  io.restart();
  io.run();
  return 0;
}
