// The Prometheus exposition of the relay's counters and the small HTTP
// listener that serves it beside /healthz.
#include "relay/metrics.h"

#include "relay/accept_loop.h"
#include "relay/exception_text.h"
#include "relay/log.h"
#include "relay/stats.h"
#include "relay/sys.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A scrape request is a request line and a few fields.
constexpr size_t kMaxHead = 8 * 1024;

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += EscapeLabelValue(v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

MetricsSnapshot TakeSnapshot(uint64_t waitingRooms, uint64_t pairedRooms) {
  MetricsSnapshot s;
  const auto get = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  const int64_t http = get(stats.httpConns);
  s.httpConns = http > 0 ? static_cast<uint64_t>(http) : 0;
  s.waitingRooms = waitingRooms;
  s.pairedRooms = pairedRooms;
  s.pairsFormed = get(stats.pairsFormed);
  s.messagesForwarded = get(stats.messagesForwarded);
  s.bytesForwarded = get(stats.bytesForwarded);
  for (size_t i = 0; i < s.refusals.size(); i++) s.refusals[i] = get(stats.refusals[i]);
  s.residentBytes = ProcessResidentBytes();
  s.openFds = ProcessOpenFds();
  return s;
}

std::string RenderMetrics(const MetricsSnapshot& s, std::string_view version) {
  Exposition e;
  e.Family("quillmar_relay_build_info", "gauge", "The relay's version, as a label; always 1.");
  e.Sample("quillmar_relay_build_info", {{"version", version}}, 1);

  e.Family("quillmar_relay_connections_open", "gauge",
           "Open client connections by kind: http (reading requests), waiting (WebSocket alone in its "
           "room), paired (WebSocket forwarding to its partner).");
  e.Sample("quillmar_relay_connections_open", {{"kind", "http"}}, s.httpConns);
  e.Sample("quillmar_relay_connections_open", {{"kind", "waiting"}}, s.waitingRooms);
  e.Sample("quillmar_relay_connections_open", {{"kind", "paired"}}, 2 * s.pairedRooms);

  e.Family("quillmar_relay_rooms", "gauge", "Rooms by state: waiting for a second peer, or paired.");
  e.Sample("quillmar_relay_rooms", {{"state", "waiting"}}, s.waitingRooms);
  e.Sample("quillmar_relay_rooms", {{"state", "paired"}}, s.pairedRooms);

  e.Family("quillmar_relay_pairs_formed_total", "counter", "Pairs formed since start.");
  e.Sample("quillmar_relay_pairs_formed_total", s.pairsFormed);

  e.Family("quillmar_relay_messages_forwarded_total", "counter",
           "Binary WebSocket messages passed from one peer to its partner.");
  e.Sample("quillmar_relay_messages_forwarded_total", s.messagesForwarded);

  e.Family("quillmar_relay_forwarded_bytes_total", "counter", "Payload bytes of the forwarded messages.");
  e.Sample("quillmar_relay_forwarded_bytes_total", s.bytesForwarded);

  e.Family("quillmar_relay_refusals_total", "counter",
           "Clients turned away or cut off, by reason (timeouts, limits, unreadable requests, full rooms, "
           "failed upgrades).");
  for (int i = 0; i < kRefusalCount; i++) {
    e.Sample("quillmar_relay_refusals_total", {{"reason", RefusalName(static_cast<Refusal>(i))}},
             s.refusals[static_cast<size_t>(i)]);
  }

  if (s.residentBytes) {
    e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.Sample("process_resident_memory_bytes", *s.residentBytes);
  }
  if (s.openFds) {
    e.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.Sample("process_open_fds", *s.openFds);
  }
  return e.Text();
}

namespace {

// One scrape connection. Its stream is touched only on the listener's strand.
struct Scrape {
  explicit Scrape(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

// Connections the listener holds now; shared with every connection's task.
struct MetricsShared {
  std::function<std::string()> render;
  MetricsLimits limits;
  std::atomic<size_t> open{0};
  // Connections still reading their request, oldest first (under mu); one
  // leaves the list when its request is in, or when it is evicted.
  std::mutex mu;
  std::list<std::weak_ptr<Scrape>> reading;

  // Takes the oldest connection still reading off the list; null if none.
  std::shared_ptr<Scrape> evictOldestReading() {
    std::lock_guard lock(mu);
    while (!reading.empty()) {
      auto s = reading.front().lock();
      reading.pop_front();
      if (s) return s;
    }
    return nullptr;
  }
  void doneReading(const std::shared_ptr<Scrape>& s) {
    std::lock_guard lock(mu);
    reading.remove_if([&](const std::weak_ptr<Scrape>& w) { return w.expired() || w.lock() == s; });
  }
};

void setDeadline(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
  if (limit.count() == 0) {
    stream.expires_never();
  } else {
    stream.expires_after(limit);
  }
}

http::response<http::string_body> answer(const http::request<http::empty_body>& req, const MetricsShared& shared) {
  http::response<http::string_body> res;
  res.version(11);
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;
  std::string body;
  if (path != "/metrics" && path != "/healthz") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    body = "404 page not found\n";
  } else if (!getOrHead) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    body = "405 method not allowed\n";
  } else if (path == "/healthz") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    body = "ok";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, kContentType);
    body = shared.render();
  }
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.content_length(body.size());
  // A HEAD answer announces the length and sends no body.
  if (req.method() != http::verb::head) res.body() = std::move(body);
  return res;
}

http::response<http::string_body> plain(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  return res;
}

// One request, one answer, then the connection closes: a scrape every few
// seconds needs no keep-alive, and a seat is never held between requests.
asio::awaitable<void> serveScrape(std::shared_ptr<Scrape> scrape, std::shared_ptr<MetricsShared> shared) {
  struct Release {
    MetricsShared& s;
    ~Release() { s.open.fetch_sub(1, std::memory_order_relaxed); }
  } release{*shared};

  beast::tcp_stream& stream = scrape->stream;
  beast::flat_buffer buffer(kMaxHead + 1024);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser.body_limit(0);

  setDeadline(stream, shared->limits.headerTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)n;
  shared->doneReading(scrape);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    // Out of time, gone, or evicted for a newcomer: nothing to answer.
    beast::error_code ignored;
    stream.socket().close(ignored);
    co_return;
  }
  http::response<http::string_body> res =
      ec == http::error::header_limit ? plain(http::status::request_header_fields_too_large,
                                              "431 Request Header Fields Too Large")
      : ec                            ? plain(http::status::bad_request, "400 Bad Request")
                                      : answer(parser.get(), *shared);

  setDeadline(stream, shared->limits.writeTimeout);
  co_await http::async_write(stream, res, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Turns away a connection over the cap without waiting on it. The body ends
// in a line feed, as the listener's other error answers do.
void refuse(tcp::socket& socket) {
  ReplyAndClose(socket, "503 Service Unavailable", "503 Service Unavailable\n", Unread::kLeave);
}

}  // namespace

asio::awaitable<qm::Error> ServeMetrics(tcp::acceptor& acceptor, std::function<std::string()> render,
                                        MetricsLimits limits) {
  auto shared = std::make_shared<MetricsShared>();
  shared->render = std::move(render);
  shared->limits = limits;
  // Every scrape runs on one strand, so that an eviction (posted there) never
  // races the connection it closes. Scrapes are few and short.
  auto strand = asio::make_strand(acceptor.get_executor());
  auto admit = [&](tcp::socket socket) {
    if (shared->open.fetch_add(1, std::memory_order_relaxed) >= shared->limits.maxConns &&
        shared->limits.maxConns != 0) {
      auto victim = shared->evictOldestReading();
      if (!victim) {
        // Every place answers a request already: those end within the
        // write deadline.
        shared->open.fetch_sub(1, std::memory_order_relaxed);
        refuse(socket);
        return;
      }
      // The victim's task ends at once and gives its place back; until then
      // the listener holds one connection over the cap.
      asio::post(strand, [victim] {
        beast::error_code ignored;
        victim->stream.socket().close(ignored);
      });
    }
    auto scrape = std::make_shared<Scrape>(std::move(socket));
    {
      std::lock_guard lock(shared->mu);
      shared->reading.push_back(scrape);
    }
    asio::co_spawn(strand, serveScrape(std::move(scrape), shared), [](std::exception_ptr e) {
      if (e) Log("metrics connection failed: " + ExceptionText(e));
    });
  };
  AcceptBackoff backoff;
  // Out of descriptors for a moment (the public side may be full): the loop
  // tries again shortly rather than give up the operator's view.
  const std::function<asio::any_io_executor()> executor = [strand] { return asio::any_io_executor(strand); };
  const std::function<void(tcp::socket)> onAccepted = admit;
  boost::system::error_code ec =
      co_await AcceptLoop(acceptor, backoff, AcceptFailure::kRetryUnlessClosed, executor, onAccepted);
  co_return qm::Error::New("metrics accept: " + ec.message());
}

}  // namespace relay
