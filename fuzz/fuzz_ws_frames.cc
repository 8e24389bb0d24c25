// Fuzzes the relay's WebSocket reading path in server role: frame headers,
// masking, control frames between fragments, message assembly and both caps.
// The input is what a browser would send after the upgrade.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstring>

#include "ws/conn.h"

namespace asio = boost::asio;
using asio::ip::tcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  // Split the input: the first part arrives already buffered by the HTTP
  // reader, the rest over the socket, so both read paths are exercised.
  const size_t pre = size > 0 ? data[0] % 32 : 0;
  const size_t skip = size > 0 ? 1 : 0;
  const size_t buffered = std::min(pre, size - skip);
  boost::beast::flat_buffer buf;
  auto dst = buf.prepare(buffered);
  if (buffered > 0) std::memcpy(dst.data(), data + skip, buffered);
  buf.commit(buffered);

  asio::write(client, asio::buffer(data + skip + buffered, size - skip - buffered));
  client.shutdown(tcp::socket::shutdown_send);

  auto conn = std::make_shared<ws::Conn>(std::move(server), std::move(buf), false);
  asio::co_spawn(io, [conn]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      auto msg = co_await conn->ReadMessage();
      if (!msg.ok()) break;
      // A relay forwards what it reads; exercise the write path with it.
      if (msg->type == 2) (void)co_await conn->WriteBinary(msg->payload);
    }
    (void)co_await conn->Close();
  }, asio::detached);

  // Drain what the relay answers so its writes never block on a full socket.
  asio::co_spawn(io, [&client]() -> asio::awaitable<void> {
    std::vector<uint8_t> sink(1 << 16);
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }, asio::detached);
  io.restart();
  io.run();
  return 0;
}
