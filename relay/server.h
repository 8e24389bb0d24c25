// The relay's HTTP/1.1 server: the listener, one coroutine per connection, and
// the router that cleans paths and picks a handler.
#pragma once

#include "common/error.h"
#include "relay/admission.h"
#include "relay/exchange.h"
#include "relay/options.h"
#include "relay/request_reader.h"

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

class TlsServer;

// What the server enforces on every connection, built once at start.
struct ServerConfig {
  Limits limits;
  AddressSet trusted;
  std::shared_ptr<ConnLimiter> conns;
  // Set: every connection begins with a TLS handshake, which must be done
  // within the head deadline, and every reply carries Strict-Transport-Security.
  std::shared_ptr<TlsServer> tls;

  // Checks the trusted-proxy entries; the caps come from limits. Also lowers
  // the total cap to what the process's descriptor limit can hold.
  static qm::Result<std::shared_ptr<const ServerConfig>> Make(const Limits& limits);

  // The same limits and the same connection caps (one count for both
  // listeners), with TLS.
  std::shared_ptr<const ServerConfig> WithTls(std::shared_ptr<TlsServer> server) const;
};

// The Strict-Transport-Security value of replies over TLS: browsers keep to
// https for the host for a year.
inline constexpr std::string_view kHstsValue = "max-age=31536000";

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
// A connection over the caps is answered 503 and closed at once; a task
// that fails is logged and the loop goes on.
boost::asio::awaitable<qm::Error> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                        std::shared_ptr<const ServerConfig> config = nullptr);

// Serves one connection: requests in turn while it is kept alive, until the
// peer closes it, a limit ends it or a handler takes it over. seat is the
// connection's place under the caps (held until the socket closes).
boost::asio::awaitable<void> ServeConnection(ws::Transport socket, std::shared_ptr<const Router> router,
                                             std::shared_ptr<const ServerConfig> config = nullptr,
                                             std::shared_ptr<ConnLimiter::Seat> seat = nullptr);

}  // namespace relay
