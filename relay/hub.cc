// The room hub: pairing, the wait for a partner, forwarding and teardown.
#include "relay/hub.h"

#include "ws/conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <variant>

namespace relay {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRoomParam = "room";
constexpr std::string_view kUpgradeFailed = "upgrade failed: ";

// Standard error, each line whole, after the local "YYYY/MM/DD HH:MM:SS ".
void logToStderr(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, "%XX" a byte; a malformed escape
// makes the whole item invalid.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string RoomFromTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Items with a semicolon are not valid query items; they are skipped.
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    size_t eq = item.find('=');
    auto key = queryUnescape(item.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == kRoomParam) return *value;  // the first value counts
  }
  return {};
}

// A connection waiting for a partner in its room.
struct Hub::pending {
  pending(ConnPtr c, uint64_t pairId)
      : conn(std::move(c)), id(pairId), partnered(conn->get_executor(), 1) {}
  ConnPtr conn;
  // The identity the pair will carry in `active` once it forms.
  const uint64_t id;
  // The partner puts its own connection here; one slot, one putter.
  asio::experimental::concurrent_channel<void(error_code, ConnPtr)> partnered;
};

Hub::Hub(std::chrono::steady_clock::duration wait, LogFunc log)
    : wait_(wait), log_(log ? std::move(log) : LogFunc(logToStderr)) {}

Hub::~Hub() = default;

size_t Hub::WaitingRooms() const {
  std::lock_guard lock(mu);
  return waiting.size();
}

size_t Hub::ActiveRooms() const {
  std::lock_guard lock(mu);
  return active.size();
}

namespace {

// Control messages are best effort: a failed write changes nothing.
asio::awaitable<void> sendControl(const std::shared_ptr<ws::Conn>& conn, std::string_view msg) {
  co_await conn->WriteText(msg);
}

}  // namespace

asio::awaitable<void> Hub::HandleWS(Exchange& ex) {
  std::string room = RoomFromTarget(ex.request().target());
  if (room.empty()) {
    ex.Error(http::status::bad_request, kMissingRoom);
    co_return;
  }
  auto conn = co_await ws::Upgrade(ex);
  if (!conn) {
    log_(std::string(kUpgradeFailed) + conn.error().Message());
    co_return;
  }
  co_await serve(std::move(room), std::move(conn.value()));
}

asio::awaitable<void> Hub::serve(std::string room, ConnPtr conn) {
  enum class Seat { Full, Second, First } seat;
  std::shared_ptr<pending> p;
  {
    std::lock_guard lock(mu);
    if (active.contains(room)) {
      seat = Seat::Full;
    } else if (auto it = waiting.find(room); it != waiting.end()) {
      seat = Seat::Second;
      p = std::move(it->second);
      waiting.erase(it);
      active[room] = p->id;
    } else {
      seat = Seat::First;
      p = std::make_shared<pending>(conn, ++nextPair_);
      waiting.emplace(room, p);
    }
  }

  switch (seat) {
    case Seat::Full:
      co_await sendControl(conn, kRoomFull);
      co_await conn->Close();
      co_return;

    case Seat::Second:
      // The waiting peer learns its role first, then the newcomer; only
      // then does the waiting task get the newcomer.
      co_await sendControl(p->conn, kPairedServer);
      co_await sendControl(conn, kPairedClient);
      p->partnered.try_send(error_code{}, conn);
      co_await forward(room, p->id, conn, p->conn);
      co_return;

    case Seat::First:
      break;
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, wait_);
  std::variant<ConnPtr, std::monostate> first;
  try {
    first = co_await (p->partnered.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
    // Both waits ended without a result (the task is being cancelled): leave
    // as if the timer had fired.
    first = std::monostate{};
  }
  if (auto* partner = std::get_if<ConnPtr>(&first)) {
    co_await forward(room, p->id, conn, *partner);
    co_return;
  }
  {
    std::lock_guard lock(mu);
    if (auto it = waiting.find(room); it != waiting.end() && it->second == p) waiting.erase(it);
  }
  co_await sendControl(conn, kWaitTimedOut);
  co_await conn->Close();
}

asio::awaitable<void> Hub::forward(const std::string& room, uint64_t pair, ConnPtr src, ConnPtr dst) {
  for (;;) {
    auto msg = co_await src->ReadMessage();
    if (!msg) break;
    if (msg->type != ws::BinaryMessage) continue;  // text from a browser is never passed on
    if (co_await dst->WriteBinary(msg->payload)) break;
  }
  co_await src->Close();
  co_await dst->Close();
  std::lock_guard lock(mu);
  // Only this pair's entry: a new pair may already hold the room.
  if (auto it = active.find(room); it != active.end() && it->second == pair) active.erase(it);
}

}  // namespace relay
