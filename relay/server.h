// The relay's HTTP/1.1 server: the listener, one coroutine per connection, and
// the router that cleans paths and picks a handler.
#pragma once

#include "common/error.h"
#include "relay/exchange.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

// Request size limits. Handlers never read a body, but a client may still
// send one, so it is read (and bounded) to keep the connection usable.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line and fields
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// Threads that run the io_context.
unsigned IoThreadCount();

// Exact paths to their handlers, everything else to the default handler.
// Before any handler runs, a request whose path is not clean ("..", "//",
// "/./") is redirected to the clean path with 301.
class Router {
 public:
  void HandleExact(std::string path, Handler h) { exact_[std::move(path)] = std::move(h); }
  void HandleDefault(Handler h) { default_ = std::move(h); }

  boost::asio::awaitable<void> Dispatch(Exchange& ex) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  Handler default_;
};

// Opens a listening socket for a host-and-port address (":8080",
// "127.0.0.1:9000", "[::1]:8080", "" for port 80 on every interface).
qm::Result<tcp::acceptor> Listen(boost::asio::io_context& ioc, std::string_view addr);

// Accepts connections and serves each on its own coroutine until accepting
// fails for good; returns that error.
boost::asio::awaitable<qm::Error> Serve(tcp::acceptor& acceptor,
                                        std::shared_ptr<const Router> router);

// Serves one connection: requests in turn while it is kept alive, until the
// peer closes it or a handler takes it over.
boost::asio::awaitable<void> ServeConnection(tcp::socket socket,
                                             std::shared_ptr<const Router> router);

}  // namespace relay
