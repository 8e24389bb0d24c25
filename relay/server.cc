// Listening, the per-connection request loop, replies and the router.
#include "relay/server.h"
#include "relay/accept_loop.h"
#include "relay/exception_text.h"

#include "relay/fileserver.h"
#include "relay/headers.h"
#include "relay/log.h"
#include "relay/stats.h"
#include "relay/tls_session.h"
#include "relay/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

#include "relay/sys.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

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

// A reply for requests that never reach a handler (refused, unreadable or
// oversized) is its status line as its body, without a line feed; with none
// the connection simply closes.
template <typename Stream>
void replyAndClose(Stream& socket, std::string_view status) {
  ReplyAndClose(socket, status, status, Unread::kDrain);
}

template <typename Stream>
void refuseAndClose(Stream& socket, Refusal why) {
  Refuse(why);
  replyAndClose(socket, RequestReader::StatusLine(why));
}

using Clock = std::chrono::steady_clock;

// Holds one place in the count of connections in the request loop.
struct HttpConnCount {
  HttpConnCount() { stats.httpConns.fetch_add(1, std::memory_order_relaxed); }
  ~HttpConnCount() { stats.httpConns.fetch_sub(1, std::memory_order_relaxed); }
  HttpConnCount(const HttpConnCount&) = delete;
  HttpConnCount& operator=(const HttpConnCount&) = delete;
};

// One socket operation raced against a deadline; nullopt when the deadline
// came first (the operation is then cancelled). A zero limit waits for ever.
template <typename Op>
awaitable<std::optional<std::tuple<boost::system::error_code, size_t>>> withDeadline(
    asio::steady_timer& timer, Clock::time_point deadline, Op op) {
  if (deadline == Clock::time_point::max()) co_return co_await std::move(op);
  timer.expires_at(deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

Clock::time_point after(std::chrono::milliseconds limit) {
  return limit.count() == 0 ? Clock::time_point::max() : Clock::now() + limit;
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
awaitable<bool> writeResponse(ws::Transport& socket, Exchange& ex, bool head, bool keepAlive,
                              std::chrono::milliseconds writeTimeout) {
  asio::steady_timer timer(socket.get_executor());
  // Each piece must go out within the write timeout: a client that stops
  // reading cannot hold the connection.
  auto put = [&](auto op) -> awaitable<bool> {
    auto r = co_await withDeadline(timer, after(writeTimeout), std::move(op));
    if (!r) {
      Refuse(Refusal::kWriteStalled);
      co_return false;
    }
    co_return !std::get<0>(*r);
  };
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

  if (!head && !source) co_return co_await put(http::async_write(socket, res, kTuple));
  http::response_serializer<http::string_body> sr{res};
  if (!co_await put(http::async_write_header(socket, sr, kTuple))) co_return false;
  if (head || !source) co_return true;

  if (!source->file) {
    std::string_view rest = source->bytes;
    while (!rest.empty()) {
      size_t n = std::min(rest.size(), kFileChunk);
      if (!co_await put(asio::async_write(socket, asio::buffer(rest.data(), n), kTuple))) co_return false;
      rest.remove_prefix(n);
    }
    co_return true;
  }
  std::vector<char> chunk(std::min<uint64_t>(kFileChunk, std::max<uint64_t>(source->size, 1)));
  uint64_t sent = 0;
  while (sent < source->size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), source->size - sent));
    long long got = ReadAt(source->file.get(), chunk.data(), want, sent);
    if (got < 0 && errno == EINTR) continue;
    // The file shrank or failed under us: the length is already promised,
    // so the only honest ending is to drop the connection.
    if (got <= 0) co_return false;
    if (!co_await put(asio::async_write(socket, asio::buffer(chunk.data(), static_cast<size_t>(got)), kTuple))) {
      co_return false;
    }
    sent += static_cast<uint64_t>(got);
  }
  co_return true;
}

void tuneSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  [[maybe_unused]] int secs = kKeepAliveSeconds;
  // (Windows takes the option value as const char*.)
#ifdef TCP_KEEPIDLE
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&secs), sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&secs), sizeof secs);
#endif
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
#ifdef _WIN32
  // Winsock keeps the result per thread.
  if (const servent* found = ::getservbyname(port.c_str(), "tcp")) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
#else
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
#endif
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

namespace {

// All X-Forwarded-For values of a request, in order, joined by ",".
std::string forwardedFor(const http::request_header<>& head) {
  std::string out;
  for (const auto& f : head) {
    if (!beast::iequals(f.name_string(), "X-Forwarded-For")) continue;
    if (!out.empty()) out += ",";
    out.append(f.value().data(), f.value().size());
  }
  return out;
}

std::shared_ptr<const ServerConfig> defaultConfig() {
  static const std::shared_ptr<const ServerConfig> config = [] {
    auto c = std::make_shared<ServerConfig>();
    c->limits = Limits{};
    c->conns = std::make_shared<ConnLimiter>(0, 0);  // tests and embedders: no caps
    return std::shared_ptr<const ServerConfig>(std::move(c));
  }();
  return config;
}

void logTaskFailure(std::string_view what, std::exception_ptr e) {
  Log(std::string(what) + " failed: " + ExceptionText(e));
}

}  // namespace

qm::Result<std::shared_ptr<const ServerConfig>> ServerConfig::Make(const Limits& limits) {
  auto c = std::make_shared<ServerConfig>();
  c->limits = limits;
  std::string bad;
  if (!c->trusted.Parse(limits.trustedProxies, &bad)) {
    return qm::Error::New("trusted-proxy: not an address or CIDR prefix: " + bad);
  }
  size_t total = limits.maxConns;
#ifndef _WIN32
  // (Windows sockets are handles without such a per-process limit.)
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Room for the listener, the log, files being served and the refusals
    // themselves: a refused client still needs a descriptor for a moment.
    constexpr size_t kReserve = 32;
    size_t usable = rl.rlim_cur > kReserve ? static_cast<size_t>(rl.rlim_cur) - kReserve : 1;
    if (total == 0 || total > usable) total = usable;
  }
#endif
  c->conns = std::make_shared<ConnLimiter>(total, limits.maxConnsPerAddr, limits.maxConnsPerNet);
  return std::shared_ptr<const ServerConfig>(std::move(c));
}

std::shared_ptr<const ServerConfig> ServerConfig::WithTls(std::shared_ptr<TlsServer> server) const {
  auto c = std::make_shared<ServerConfig>(*this);
  c->tls = std::move(server);
  return c;
}

namespace {

// One connection's request loop: each request is read under the head, body
// or idle deadline, answered through the router, and the connection kept
// alive or closed, until it ends or a handler takes it over.
class RequestLoop {
 public:
  RequestLoop(ws::Transport socket, const Router& router, const ServerConfig& config,
              std::shared_ptr<ConnLimiter::Seat> seat)
      : socket_(std::move(socket)),
        router_(router),
        config_(config),
        limits_(config.limits),
        seat_(std::move(seat)),
        peer_(socket_.socket().remote_endpoint(pec_).address()),
        fromProxy_(!pec_ && config.trusted.Contains(peer_)),
        timer_(socket_.get_executor()) {}

  awaitable<void> Run() {
    // A new connection has the head timeout for its first request; a
    // kept-alive one the idle timeout until the next request starts.
    for (bool first = true;; first = false) {
      if (!co_await readRequest(first)) co_return;
      if (!co_await serve(reader_.Take())) co_return;
    }
  }

 private:
  // Reads the next request into the reader; false when the connection has
  // ended instead (out of time, gone, or refused and answered).
  awaitable<bool> readRequest(bool first) {
    reader_.Reset();
    Clock::time_point deadline = after(limits_.headerTimeout);
    bool started = first || buffer_.size() > 0;
    if (!started) deadline = after(limits_.idleTimeout);
    bool continued = false;
    for (;;) {
      RequestReader::Status st = reader_.Parse(buffer_);
      if (st == RequestReader::Status::kDone) co_return true;
      if (st == RequestReader::Status::kRefused) {
        refuseAndClose(socket_, reader_.refusal());
        co_return false;
      }
      if (st == RequestReader::Status::kHead) {
        // The body gets a deadline of its own.
        deadline = after(limits_.headerTimeout);
        if (!continued && expectsContinue(reader_.Head())) {
          continued = true;
          if (!co_await sendContinue()) co_return false;
        }
        continue;
      }
      size_t room = reader_.ReadRoom(buffer_);
      if (room == 0) {
        refuseAndClose(socket_, reader_.HeadDone() ? Refusal::kBadRequest : Refusal::kHeadTooLarge);
        co_return false;
      }
      auto r = co_await withDeadline(
          timer_, deadline, socket_.async_read_some(buffer_.prepare(std::min<size_t>(room, 16 * 1024)), kTuple));
      if (!r) {
        // Out of time: a request under way is cut off; an idle connection
        // is simply closed.
        Refuse(!started ? Refusal::kIdleTimeout
                        : reader_.HeadDone() ? Refusal::kBodyTimeout : Refusal::kHeadTimeout);
        replyAndClose(socket_, {});
        co_return false;
      }
      auto [ec, n] = *r;
      buffer_.commit(n);
      if (n > 0 && !started) {
        started = true;
        deadline = after(limits_.headerTimeout);
      }
      if (ec) {
        // The peer went away, possibly in the middle of a request.
        replyAndClose(socket_, {});
        co_return false;
      }
    }
  }

  static bool expectsContinue(const http::request_header<>& head) {
    return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
  }

  // The interim reply a client that waits for it before sending its body
  // needs; false when it could not be written (the connection is closed).
  awaitable<bool> sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto w = co_await withDeadline(timer_, after(limits_.writeTimeout),
                                   asio::async_write(socket_, asio::buffer(kContinue), kTuple));
    if (!w || std::get<0>(*w)) {
      replyAndClose(socket_, {});
      co_return false;
    }
    co_return true;
  }

  // Answers one request; false when the connection has ended or been taken
  // over.
  awaitable<bool> serve(Request req) {
    const bool head = req.method() == http::verb::head;
    bool keepAlive = req.keep_alive();
    if (!checkRequest(req)) co_return false;
    std::optional<std::string> client = clientOf(req);
    if (!client) co_return false;

    Exchange ex(req, socket_, buffer_, seat_, std::move(*client));
    try {
      co_await router_.Dispatch(ex);
    } catch (const std::exception&) {
      if (ex.hijacked()) co_return false;
      ex.response() = Response();
      ex.response().version(req.version());
      ex.Error(http::status::internal_server_error, kInternalError);
      keepAlive = false;
    }
    if (ex.hijacked()) co_return false;  // the handler owns the connection (and its seat) now
    if (ex.closeAfterReply()) keepAlive = false;
    if (socket_.secure() && ex.response().find(http::field::strict_transport_security) == ex.response().end()) {
      ex.response().set(http::field::strict_transport_security, kHstsValue);
    }

    bool ok = co_await writeResponse(socket_, ex, head, keepAlive, limits_.writeTimeout);
    if (!ok || !keepAlive) {
      replyAndClose(socket_, {});
      co_return false;
    }
    co_return true;
  }

  // What the reader does not check: a target the router can read, and the
  // Host field HTTP/1.1 requires. False when the request was refused.
  bool checkRequest(const Request& req) {
    if (!ParseTarget(req.target())) {
      refuseAndClose(socket_, Refusal::kBadRequest);
      return false;
    }
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      Refuse(Refusal::kBadRequest);
      replyAndClose(socket_, "400 Bad Request: missing required Host header");
      return false;
    }
    return true;
  }

  // The client the request speaks for (AddressKey; empty when the peer's
  // address is unknown): the peer, or the client a trusted proxy names, to
  // which the seat then moves. nullopt when that move was refused.
  std::optional<std::string> clientOf(const Request& req) {
    if (!fromProxy_) return pec_ ? std::string() : AddressKey(peer_);
    std::string client = AddressKey(ClientAddress(peer_, forwardedFor(req), config_.trusted));
    // A proxy's connection is counted against the client it carries now.
    if (seat_) {
      if (auto why = seat_->Move(client)) {
        refuseAndClose(socket_, *why);
        return std::nullopt;
      }
    }
    return client;
  }

  ws::Transport socket_;
  const Router& router_;
  const ServerConfig& config_;
  const Limits& limits_;
  std::shared_ptr<ConnLimiter::Seat> seat_;
  boost::system::error_code pec_;
  const asio::ip::address peer_;
  const bool fromProxy_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  RequestReader reader_;
};

}  // namespace

awaitable<void> ServeConnection(ws::Transport socket, std::shared_ptr<const Router> router,
                                std::shared_ptr<const ServerConfig> config,
                                std::shared_ptr<ConnLimiter::Seat> seat) {
  if (!config) config = defaultConfig();
  // Counted while this loop owns the connection; an upgraded one is the
  // hub's from then on and counted as a room's.
  HttpConnCount counted;
  RequestLoop loop(std::move(socket), *router, *config, std::move(seat));
  co_await loop.Run();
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

namespace {

// A TLS connection: the handshake within the head deadline, then the same
// request loop as a plain one. Its seat is held from the accept on.
awaitable<void> serveTls(tcp::socket socket, std::shared_ptr<const Router> router,
                         std::shared_ptr<const ServerConfig> config, std::shared_ptr<ConnLimiter::Seat> seat) {
  TlsAccepted accepted = co_await config->tls->Accept(std::move(socket), after(config->limits.headerTimeout));
  switch (accepted.outcome) {
    case TlsAccepted::Outcome::kReady:
      co_await ServeConnection(std::move(*accepted.transport), router, config, std::move(seat));
      co_return;
    case TlsAccepted::Outcome::kTimedOut:
      // A handshake is the start of the request head: the same limit, the
      // same count.
      Refuse(Refusal::kHeadTimeout);
      co_return;
    case TlsAccepted::Outcome::kFailed:
      // Like a plain client that leaves before its request: not a refusal.
      co_return;
  }
}

}  // namespace

awaitable<qm::Error> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                           std::shared_ptr<const ServerConfig> config) {
  if (!config) config = defaultConfig();
  auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  // With more than one I/O thread each connection runs on a strand of its
  // own; with one, the context itself serialises everything and a strand
  // would only cost an allocation per connection and a hop per handler.
  const std::function<asio::any_io_executor()> executor = [&ioc] {
    return IoThreadCount() > 1 ? asio::any_io_executor(asio::make_strand(ioc))
                               : asio::any_io_executor(ioc.get_executor());
  };
  const std::function<void(tcp::socket)> admit = [&](tcp::socket socket) {
    // Nothing that goes wrong with one connection may end the loop.
    try {
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec).address();
      Refusal why{};
      auto seat = config->conns->Admit(pec ? std::string() : AddressKey(peer),
                                       !pec && !config->trusted.Contains(peer), &why);
      if (!seat) {
        if (config->tls) {
          // Before a handshake there is no way to say why: the connection
          // just closes.
          Refuse(why);
          ReplyAndClose(socket, {}, {}, Unread::kLeave);
        } else {
          refuseAndClose(socket, why);
        }
        return;
      }
      tuneSocket(socket);
      auto exec = socket.get_executor();
      auto failed = [](std::exception_ptr e) {
        if (e) logTaskFailure("connection", e);
      };
      if (config->tls) {
        asio::co_spawn(exec, serveTls(std::move(socket), router, config, std::move(seat)), failed);
      } else {
        asio::co_spawn(exec, ServeConnection(std::move(socket), router, config, std::move(seat)), failed);
      }
    } catch (...) {
      logTaskFailure("accepting a connection", std::current_exception());
    }
  };
  AcceptBackoff backoff;
  // Out of descriptors or memory for a moment: the loop waits and tries
  // again rather than give up the listener.
  boost::system::error_code ec =
      co_await AcceptLoop(acceptor, backoff, AcceptFailure::kRetryShortages, executor, admit);
  co_return qm::Error::New("accept tcp: " + lowerFirst(ec.message()));
}

}  // namespace relay
