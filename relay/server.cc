// Listening, the per-connection request loop, replies and the router.
#include "relay/server.h"

#include "relay/fileserver.h"
#include "relay/headers.h"
#include "relay/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Chunk size for sending a file from disk.
constexpr size_t kFileChunk = 64 * 1024;

// TCP keep-alive probes on accepted connections, so that peers that vanished
// without a word are eventually noticed.
constexpr int kKeepAliveSeconds = 15;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A complete reply written straight to the socket for requests that never
// reach a handler (unreadable or oversized); the connection closes after it.
awaitable<void> replyAndClose(tcp::socket& socket, std::string_view status) {
  std::string raw = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(status);
  co_await asio::async_write(socket, asio::buffer(raw), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

bool bodyAllowed(http::status s) {
  unsigned code = static_cast<unsigned>(s);
  return !(code < 200 || code == 204 || code == 304);
}

// Turns line breaks in every header value into spaces; no value may open a
// header line of its own, whoever set it.
void sanitizeHeaders(Response& res) {
  std::vector<std::pair<std::string, std::string>> fixed;
  for (const auto& f : res) {
    std::string_view v = f.value();
    if (v.find_first_of("\r\n") != std::string_view::npos) {
      fixed.emplace_back(std::string(f.name_string()), HeaderValue(v));
    }
  }
  for (auto& [name, value] : fixed) res.set(name, value);
}

// Writes the handler's reply; false when the connection can no longer be used.
awaitable<bool> writeResponse(tcp::socket& socket, Exchange& ex, bool head, bool keepAlive) {
  Response& res = ex.response();
  sanitizeHeaders(res);
  if (res.find(http::field::date) == res.end()) {
    res.set(http::field::date, FormatHTTPDate(std::time(nullptr)));
  }
  res.keep_alive(keepAlive);
  std::optional<BodySource>& source = ex.body();
  if (!bodyAllowed(res.result())) {
    res.erase(http::field::content_length);
    res.body().clear();
    source.reset();
  } else if (source) {
    res.content_length(source->size);
  } else {
    res.content_length(res.body().size());
  }

  if (!head && !source) {
    auto [ec, n] = co_await http::async_write(socket, res, kTuple);
    co_return !ec;
  }
  http::response_serializer<http::string_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
  if (ec) co_return false;
  if (head || !source) co_return true;

  if (!source->file) {
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(source->bytes), kTuple);
    co_return !wec;
  }
  std::vector<char> chunk(std::min<uint64_t>(kFileChunk, std::max<uint64_t>(source->size, 1)));
  uint64_t sent = 0;
  while (sent < source->size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), source->size - sent));
    ssize_t got = ::pread(source->file.get(), chunk.data(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    // The file shrank or failed under us: the length is already promised,
    // so the only honest ending is to drop the connection.
    if (got <= 0) co_return false;
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<size_t>(got)), kTuple);
    if (wec) co_return false;
    sent += static_cast<uint64_t>(got);
  }
  co_return true;
}

void tuneSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

struct HostPort {
  std::string host, port;
};

std::optional<HostPort> splitHostPort(std::string_view addr, std::string* err) {
  auto fail = [&](std::string_view why) {
    *err = "address " + std::string(addr) + ": " + std::string(why);
    return std::nullopt;
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  size_t j = 0, k = 0;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    hp.host = std::string(addr.substr(1, close - 1));
    j = 1;
    k = close + 1;
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

std::optional<uint16_t> lookupPort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

qm::Error listenError(std::string_view addr, std::string_view op, const boost::system::error_code& ec) {
  return qm::Error::New("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " +
                        lowerFirst(ec.message()));
}

}  // namespace

// One thread, by measurement: forwarding is almost all kernel TCP time, and
// on the 2-core machines the relay runs on a second I/O thread only added
// hand-offs between threads (52-54 us of relay CPU per small round trip
// against 37 us with one thread, no gain per 64 KiB message). See
// relay/bench/README.md.
unsigned IoThreadCount() { return 1; }

awaitable<void> Router::Dispatch(Exchange& ex) const {
  const Request& req = ex.request();
  auto target = ParseTarget(req.target());
  if (!target) {
    ex.Error(http::status::bad_request, "400 Bad Request");
    co_return;
  }
  std::string clean = RouterCleanPath(target->path);
  if (clean != target->path && req.method() != http::verb::connect) {
    std::string location = EscapePath(clean);
    if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
    Response& res = ex.response();
    SetHeader(res, "Location", location);
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (req.method() == http::verb::get) {
      res.body() = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    res.result(http::status::moved_permanently);
    co_return;
  }
  if (auto it = exact_.find(target->path); it != exact_.end()) {
    co_await it->second(ex);
    co_return;
  }
  if (default_) {
    co_await default_(ex);
    co_return;
  }
  ex.Error(http::status::not_found, kNotFound);
}

awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (!ec) {
      const auto& hdr = parser.get();
      if (hdr.version() >= 11 && beast::iequals(hdr[http::field::expect], "100-continue") &&
          !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
        ec = cec;
      }
    }
    if (!ec && !parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(socket, buffer, parser, kTuple);
      ec = rec;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await replyAndClose(socket, "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        co_await replyAndClose(socket, "413 Request Entity Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await replyAndClose(socket, "400 Bad Request");
      }
      co_return;  // the peer went away, or the request could not be read
    }

    Request req = parser.release();
    const bool head = req.method() == http::verb::head;
    bool keepAlive = req.keep_alive();
    if (!ParseTarget(req.target())) {
      co_await replyAndClose(socket, "400 Bad Request");
      co_return;
    }
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      co_await replyAndClose(socket, "400 Bad Request: missing required Host header");
      co_return;
    }

    Exchange ex(req, socket, buffer);
    try {
      co_await router->Dispatch(ex);
    } catch (const std::exception&) {
      if (ex.hijacked()) co_return;
      ex.response() = Response();
      ex.response().version(req.version());
      ex.Error(http::status::internal_server_error, kInternalError);
      keepAlive = false;
    }
    if (ex.hijacked()) co_return;  // the handler owns the connection now

    bool ok = co_await writeResponse(socket, ex, head, keepAlive);
    if (!ok || !keepAlive) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

qm::Result<tcp::acceptor> Listen(asio::io_context& ioc, std::string_view addr) {
  // An empty address means the standard HTTP port on every interface.
  std::string a = addr.empty() ? std::string(":80") : std::string(addr);
  std::string err;
  auto hp = splitHostPort(a, &err);
  if (!hp) return qm::Error::New("listen tcp: " + err);
  auto port = lookupPort(hp->port);
  if (!port) {
    return qm::Error::New("listen tcp: lookup tcp/" + hp->port + ": unknown port");
  }

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone
    // on a machine without IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), *port);
    candidates.emplace_back(asio::ip::address_v4::any(), *port);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, *port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp->host, std::to_string(*port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return qm::Error::New("listen tcp: lookup " + hp->host + ": no such host");
      }
      // Prefer IPv4, as most listeners given a host name do.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  boost::system::error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (hp->host.empty() && i + 1 < candidates.size()) continue;  // no IPv6 here
      return listenError(a, "socket", ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && hp->host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) {
      if (hp->host.empty() && i + 1 < candidates.size() && ec == asio::error::address_family_not_supported) {
        continue;
      }
      return listenError(a, "bind", ec);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(a, "listen", ec);
    return acceptor;
  }
  return listenError(a, "bind", ec);
}

awaitable<qm::Error> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router) {
  auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // With more than one I/O thread each connection runs on a strand of its
    // own; with one, the context itself serialises everything and a strand
    // would only cost an allocation per connection and a hop per handler.
    asio::any_io_executor exec = IoThreadCount() > 1 ? asio::any_io_executor(asio::make_strand(ioc))
                                                     : asio::any_io_executor(ioc.get_executor());
    auto [ec, accepted] = co_await acceptor.async_accept(exec, kTuple);
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        co_return qm::Error::New("accept tcp: " + lowerFirst(ec.message()));
      }
      // Out of descriptors or memory for a moment: wait and try again
      // rather than give up the listener.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                      : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer timer(acceptor.get_executor(), backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    tcp::socket socket(std::move(accepted));
    tuneSocket(socket);
    asio::co_spawn(exec, ServeConnection(std::move(socket), router), asio::detached);
  }
}

}  // namespace relay
