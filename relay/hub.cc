// The room hub: pairing, the wait for a partner, forwarding and teardown.
#include "relay/hub.h"

#include "ws/conn.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

namespace {

constexpr std::string_view kRoomParam = "room";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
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
//
// The hand-over is a one-slot mailbox raced against a timer: the partner
// fills the slot and cancels the timer, the waiting task wakes on either the
// cancellation or the expiry and looks at the slot. Both sides touch the slot
// and the timer only under m, so the timer is never used from two threads at
// once. (Cheaper per waiting connection than a channel raced against the
// timer with two extra tasks.)
struct Hub::pending {
  // The timer starts with the wait: a partner may cancel it as soon as the
  // record is in `waiting`.
  pending(ConnPtr c, uint64_t pairId, asio::any_io_executor ex, std::chrono::steady_clock::duration wait)
      : conn(std::move(c)), id(pairId), timer(std::move(ex), wait) {}
  ConnPtr conn;
  // The identity the pair will carry in `active` once it forms.
  const uint64_t id;
  std::mutex m;
  ConnPtr partnered;  // the slot; the one partner puts its connection here
  asio::steady_timer timer;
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
  // The room's part runs as a task of its own and this handler returns: the
  // HTTP connection's coroutine, its request and reply then go at once
  // instead of staying for the whole life of the WebSocket (about 3 kB per
  // connection). The seat is taken here, before the task starts, so peers
  // are seated in the order their upgrades completed.
  ConnPtr c = std::move(conn.value());
  Seating seating = takeSeat(room, c);
  auto exec = c->get_executor();
  asio::co_spawn(exec, serve(std::move(room), std::move(c), std::move(seating)), asio::detached);
}

Hub::Seating Hub::takeSeat(const std::string& room, const ConnPtr& conn) {
  Seating s;
  std::lock_guard lock(mu);
  if (active.contains(room)) {
    s.seat = Seat::Full;
  } else if (auto it = waiting.find(room); it != waiting.end()) {
    s.seat = Seat::Second;
    s.p = std::move(it->second);
    waiting.erase(it);
    active[room] = s.p->id;
  } else {
    s.seat = Seat::First;
    s.p = std::make_shared<pending>(conn, ++nextPair_, conn->get_executor(), wait_);
    waiting.emplace(room, s.p);
  }
  return s;
}

asio::awaitable<void> Hub::serve(std::string room, ConnPtr conn, Seating seating) {
  const Seat seat = seating.seat;
  std::shared_ptr<pending> p = std::move(seating.p);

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
      {
        std::lock_guard slot(p->m);
        p->partnered = conn;
        p->timer.cancel();
      }
      {
        // The record (its timer above all) is not needed while the pair
        // forwards; the waiting side lets go of it too once it has woken.
        const uint64_t id = p->id;
        ConnPtr partner = p->conn;
        p.reset();
        co_await forward(room, id, conn, std::move(partner));
      }
      co_return;

    case Seat::First:
      break;
  }

  co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [&p](auto handler) {
        std::lock_guard slot(p->m);
        if (p->partnered) {
          // The partner came before the wait began.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, asio::append(std::move(handler), error_code{}));
          return;
        }
        p->timer.async_wait(std::move(handler));
      },
      kTuple);
  ConnPtr partner;
  {
    std::lock_guard slot(p->m);
    partner = p->partnered;
  }
  if (partner) {
    const uint64_t id = p->id;
    p.reset();
    co_await forward(room, id, conn, std::move(partner));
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
    // Idle pairs wait here rather than inside ReadMessage: its coroutine
    // state is several times larger, and most pairs are idle most of the time.
    if (co_await src->WaitMessage()) break;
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
