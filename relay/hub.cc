// The room hub: pairing, the wait for a partner, forwarding and teardown.
#include "relay/hub.h"

#include "relay/admission.h"
#include "relay/exception_text.h"
#include "relay/log.h"
#include "relay/stats.h"
#include "relay/text.h"
#include "relay/ws_handover.h"
#include "ws/conn.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <tuple>
#include <variant>

namespace relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kRoomParam = "room";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUpgradeFailed = "upgrade failed: ";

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
    auto key = PercentDecode(item.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == kRoomParam) return *value;  // the first value counts
  }
  return {};
}

// A connection waiting for a partner in its room.
//
// The waiting task watches its connection (readability only, no buffer held)
// and is woken early through `wake` by the partner, who fills the slot, or by
// the timer. Both sides touch the slot, the flags, the signal and the timer
// only under m.
struct Hub::pending {
  pending(ConnPtr c, uint64_t pairId, std::string a, std::string n, asio::any_io_executor ex,
          std::chrono::steady_clock::duration wait)
      : conn(std::move(c)), id(pairId), addr(std::move(a)), net(std::move(n)), timer(std::move(ex), wait) {}
  ConnPtr conn;
  // The identity the pair will carry in `active` once it forms.
  const uint64_t id;
  // The client address and network the waiting caps count this peer under.
  const std::string addr;
  const std::string net;
  std::mutex m;
  ConnPtr partnered;  // the slot; the one partner puts its connection here
  bool timedOut = false;
  bool reading = false;  // the waiting task is inside ReadMessage
  // Binary messages the peer sent while waiting, passed on first (waiting
  // task only).
  std::vector<ws::Payload> early;
  size_t earlyBytes = 0;     // charged: payloads plus kEarlyMessageCost each
  size_t earlyMessages = 0;  // every data message, kept or not
  asio::cancellation_signal wake;
  asio::steady_timer timer;

  // Under m: the partner has come or the time is up.
  bool wokenLocked() const { return partnered || timedOut; }
  bool woken() {
    std::lock_guard slot(m);
    return wokenLocked();
  }

  // Starts the partner timer for the waiting task. Under m: the partner may
  // be cancelling the timer on another thread, and if it has come already
  // there is nothing to time.
  static void armTimer(const std::shared_ptr<pending>& p) {
    std::lock_guard slot(p->m);
    if (p->partnered) return;
    p->timer.async_wait([p](error_code ec) {
      if (ec) return;  // the partner came, or the peer went
      std::lock_guard fired(p->m);
      p->timedOut = true;
      // A message under way cannot be interrupted any other way.
      if (p->reading) p->conn->Abort();
      p->wake.emit(asio::cancellation_type::all);
    });
  }

  // The timer's handler holds the record (and with it the connection): it
  // lets go once the wait is over, not when the wait would have ended.
  void stopTimer() {
    std::lock_guard slot(m);
    timer.cancel();
  }

  // One asynchronous wait that the wake signal ends: start(handler) runs
  // under m, unless the record is woken already, when the handler gets
  // operation_aborted at once. The caller calls clearWake() once it is over.
  // Not a coroutine of its own: a waiting peer carries no extra frame.
  template <typename Start>
  auto untilWoken(Start start) {
    return asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this, start](auto handler) mutable {
          std::lock_guard slot(m);
          if (wokenLocked()) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), error_code(asio::error::operation_aborted)));
            return;
          }
          start(asio::bind_cancellation_slot(wake.slot(), std::move(handler)));
        },
        kTuple);
  }
  void clearWake() {
    std::lock_guard slot(m);
    wake.slot().clear();
  }

  // The partner's side of the hand-over: its connection into the slot
  // (unless the slot is filled), and the waiting task woken.
  void handOver(const ConnPtr& partner) {
    std::lock_guard slot(m);
    if (!partnered) partnered = partner;
    timer.cancel();
    wake.emit(asio::cancellation_type::all);
  }

  // The waiting task's side, once woken: the partner (null when the time ran
  // out) and what the peer sent early; the timer goes too.
  std::pair<ConnPtr, std::vector<ws::Payload>> takeHandOver() {
    std::lock_guard slot(m);
    timer.cancel();
    return {partnered, std::move(early)};
  }
};

Hub::Hub(std::chrono::steady_clock::duration wait, LogFunc log, HubLimits limits)
    : limits_(limits), wait_(wait), log_(log ? std::move(log) : LogFunc(Log)) {}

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

// Runs a function when the scope is left, however it is left.
template <typename F>
struct ScopeExit {
  F f;
  bool armed = true;
  ~ScopeExit() {
    if (armed) f();
  }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

// The end of a formed pair, however its task ends: Close() is the orderly
// end (a Close frame to each side); a task left without it (an exception, or
// destroyed with its context) aborts both connections at once. Either way
// `release` then frees the pair's room entry.
template <typename Release>
class PairEnd {
 public:
  PairEnd(const std::shared_ptr<ws::Conn>& a, const std::shared_ptr<ws::Conn>& b, Release release)
      : a_(a), b_(b), release_(std::move(release)) {}
  ~PairEnd() {
    if (!armed_) return;
    a_->Abort();
    b_->Abort();
    release_();
  }
  PairEnd(const PairEnd&) = delete;
  PairEnd& operator=(const PairEnd&) = delete;

  asio::awaitable<void> Close() {
    armed_ = false;
    co_await a_->Close();
    co_await b_->Close();
    release_();
  }

 private:
  const std::shared_ptr<ws::Conn>& a_;
  const std::shared_ptr<ws::Conn>& b_;
  Release release_;
  bool armed_ = true;
};

// Writes what a waiting peer sent early to its partner, first; false when a
// write failed.
asio::awaitable<bool> passEarly(const std::shared_ptr<ws::Conn>& dst, std::vector<ws::Payload>& early) {
  for (auto& m : early) {
    if (co_await dst->WriteBinary(m)) co_return false;
    CountForwarded(m.size());
  }
  co_return true;
}

}  // namespace

void Hub::logFailure(std::string_view task, std::exception_ptr e) {
  log_(std::string(task) + " failed: " + ExceptionText(e));
}

std::optional<Refusal> Hub::overWaitingCaps(const std::string& room, const std::string& addr,
                                            const std::string& net) {
  std::lock_guard lock(mu);
  if (active.contains(room) || waiting.contains(room)) return std::nullopt;
  if (limits_.maxWaiting != 0 && waiting.size() >= limits_.maxWaiting) return Refusal::kWaitingLimit;
  if (limits_.maxWaitingPerAddr != 0) {
    auto it = waitingPerAddr_.find(addr);
    if (it != waitingPerAddr_.end() && it->second >= limits_.maxWaitingPerAddr) return Refusal::kWaitingLimitPerAddr;
  }
  if (limits_.maxWaitingPerNet != 0) {
    auto it = waitingPerNet_.find(net);
    if (!net.empty() && it != waitingPerNet_.end() && it->second >= limits_.maxWaitingPerNet) {
      return Refusal::kWaitingLimitPerNet;
    }
  }
  return std::nullopt;
}

asio::awaitable<void> Hub::HandleWS(Exchange& ex) {
  std::string room = RoomFromTarget(ex.request().target());
  if (room.empty()) {
    ex.Error(http::status::bad_request, kMissingRoom);
    co_return;
  }
  if (room.size() > kMaxRoomName) {
    Refuse(Refusal::kRoomNameTooLong);
    ex.Error(http::status::bad_request, kRoomTooLong);
    co_return;
  }
  // A peer that would wait, over the caps, is refused before the upgrade:
  // a plain 503, and the connection closes with it.
  const std::string net = NetworkKey(ex.clientAddr());
  if (auto why = overWaitingCaps(room, ex.clientAddr(), net)) {
    Refuse(*why);
    ex.Error(http::status::service_unavailable, "503 Service Unavailable");
    ex.CloseAfterReply();
    co_return;
  }
  ExchangeHandover handover(ex);
  auto conn = co_await ws::Upgrade(handover);
  if (!conn) {
    Refuse(Refusal::kUpgradeFailed);
    log_(std::string(kUpgradeFailed) + conn.error().Message());
    co_return;
  }
  // The room's part runs as a task of its own and this handler returns: the
  // HTTP connection's coroutine, its request and reply then go at once
  // instead of staying for the whole life of the WebSocket (about 3 kB per
  // connection). The seat is taken here, before the task starts, so peers
  // are seated in the order their upgrades completed.
  ConnPtr c = std::move(conn.value());
  c->SetWriteTimeout(limits_.writeTimeout);
  c->SetMessageTimeout(limits_.messageTimeout);
  c->OnStall([](ws::Conn::Stall why) {
    Refuse(why == ws::Conn::Stall::kWrite ? Refusal::kWriteStalled : Refusal::kMessageTimeout);
  });
  Seating seating = takeSeat(room, c, ex.clientAddr(), net);
  auto exec = c->get_executor();
  auto onFailure = [this](std::exception_ptr e) {
    if (e) logFailure("room task", e);
  };
  // A waiting peer's task is the smallest possible: most connections of a
  // busy relay are waiting ones.
  if (seating.seat == Seat::First) {
    asio::co_spawn(exec, wait(std::move(room), std::move(c), std::move(seating.p)), onFailure);
  } else {
    asio::co_spawn(exec, serve(std::move(room), std::move(c), std::move(seating)), onFailure);
  }
}

void Hub::dropWaiting(std::unordered_map<std::string, std::shared_ptr<pending>>::iterator it) {
  auto drop = [](std::unordered_map<std::string, size_t>& m, const std::string& k) {
    if (auto a = m.find(k); a != m.end() && --a->second == 0) m.erase(a);
  };
  drop(waitingPerAddr_, it->second->addr);
  if (!it->second->net.empty()) drop(waitingPerNet_, it->second->net);
  waiting.erase(it);
}

void Hub::releasePair(const std::string& room, uint64_t pair) {
  std::lock_guard lock(mu);
  // Only this pair's entry: a new pair may already hold the room.
  if (auto it = active.find(room); it != active.end() && it->second == pair) active.erase(it);
}

Hub::Seating Hub::takeSeat(const std::string& room, const ConnPtr& conn, const std::string& addr,
                           const std::string& net) {
  Seating s;
  std::lock_guard lock(mu);
  if (active.contains(room)) {
    s.seat = Seat::Full;
  } else if (auto it = waiting.find(room); it != waiting.end()) {
    s.seat = Seat::Second;
    s.p = it->second;
    dropWaiting(it);
    active[room] = s.p->id;
    stats.pairsFormed.fetch_add(1, std::memory_order_relaxed);
  } else {
    s.seat = Seat::First;
    s.p = std::make_shared<pending>(conn, ++nextPair_, addr, net, conn->get_executor(), wait_);
    waiting.emplace(room, s.p);
    waitingPerAddr_[addr]++;
    if (!s.p->net.empty()) waitingPerNet_[s.p->net]++;
  }
  return s;
}

asio::awaitable<void> Hub::serve(std::string room, ConnPtr conn, Seating seating) {
  const Seat seat = seating.seat;
  std::shared_ptr<pending> p = std::move(seating.p);

  switch (seat) {
    case Seat::Full:
      Refuse(Refusal::kRoomFull);
      co_await sendControl(conn, kRoomFull);
      co_await conn->Close();
      co_return;

    case Seat::Second: {
      // Whatever happens from here, the waiting task must learn that its
      // partner has come (or never will): it owns the teardown of the pair
      // from its side.
      ScopeExit handOver{[&] { p->handOver(conn); }};
      // Should this task fail before forwarding, its own end is closed so
      // the waiting side's loop ends too.
      ScopeExit abortOnFailure{[&] { conn->Abort(); }};
      // The waiting peer learns its role first, then the newcomer; only
      // then does the waiting task get the newcomer.
      co_await sendControl(p->conn, kPairedServer);
      co_await sendControl(conn, kPairedClient);
      handOver.f();
      handOver.armed = false;
      abortOnFailure.armed = false;
      // The record (its timer above all) is not needed while the pair
      // forwards; the waiting side lets go of it too once it has woken.
      const uint64_t id = p->id;
      ConnPtr partner = p->conn;
      p.reset();
      co_await forward(room, id, conn, std::move(partner));
      co_return;
    }

    case Seat::First:
      break;
  }
  co_await wait(std::move(room), std::move(conn), std::move(p));
}

// Sleeps until the waiting record's wake signal fires (the partner came or
// the time is up), for a waiting peer that is no longer read.
asio::awaitable<void> Hub::sleepUntilWoken(std::shared_ptr<pending> p) {
  asio::steady_timer idle(p->conn->get_executor(), asio::steady_timer::time_point::max());
  co_await p->untilWoken([&idle](auto handler) { idle.async_wait(std::move(handler)); });
  p->clearWake();
}

// One message from a waiting peer, within what it may still send: binary
// ones are kept for the partner.
asio::awaitable<Hub::EarlyRead> Hub::readWhileWaiting(ConnPtr conn, std::shared_ptr<pending> p) {
  size_t room = 0;  // payload bytes the next message may have
  {
    std::lock_guard slot(p->m);
    if (p->timedOut) co_return EarlyRead::kOk;
    p->reading = true;
    if (p->earlyBytes + kEarlyMessageCost <= kEarlyBytes) room = kEarlyBytes - p->earlyBytes - kEarlyMessageCost;
  }
  // A Ping or Pong on its own ends the read, so the task is back watching
  // (and can be woken) rather than stuck inside waiting for a message. A
  // frame over the room left fails before its payload is read.
  auto msg = co_await conn->ReadMessage(true, room);
  std::lock_guard slot(p->m);
  p->reading = false;
  if (!msg) co_return msg.error().Is(ws::ErrMessageTooLarge) ? EarlyRead::kOverBudget : EarlyRead::kGone;
  if (msg->type == 0) co_return EarlyRead::kOk;  // a Ping or Pong, answered
  const size_t cost = msg->payload.size() + kEarlyMessageCost;
  if (++p->earlyMessages > kEarlyMessages || p->earlyBytes + cost > kEarlyBytes) co_return EarlyRead::kOverBudget;
  p->earlyBytes += cost;
  // Text from a browser is never passed on. An empty binary message is, as
  // once the pair forms: a peer that sends right after "paired" can race its
  // own waiting task, and what it sent must not depend on who won.
  if (msg->type == ws::BinaryMessage) p->early.push_back(std::move(msg->payload));
  co_return EarlyRead::kOk;
}

asio::awaitable<void> Hub::wait(std::string room, ConnPtr conn, std::shared_ptr<pending> p) {
  // An exception on the way must not leave the room held by a peer nobody
  // serves.
  ScopeExit freeSeat{[&] {
    conn->Abort();
    if (!releaseWaiting(room, p)) p->stopTimer();
  }};
  pending::armTimer(p);

  bool gone = false;  // the peer's side has failed or ended
  while (!p->woken()) {
    if (gone) {
      // A partner has the seat already: only its hand-over (or the timer)
      // can end the wait now.
      co_await sleepUntilWoken(p);
      continue;
    }
    error_code ec = conn->Peek();
    if (ec == asio::error::would_block) {
      // Nothing to read: sleep until the socket has something, the partner
      // comes or the time is up.
      std::tie(ec) = co_await p->untilWoken([&conn](auto handler) { conn->AsyncWaitRead(std::move(handler)); });
      p->clearWake();
      if (!ec || ec == asio::error::operation_aborted) continue;  // look again
    }
    EarlyRead read = ec ? EarlyRead::kGone : co_await readWhileWaiting(conn, p);
    if (read == EarlyRead::kOk) continue;
    if (read == EarlyRead::kOverBudget) {
      // Nothing it sent is passed on, to this partner or any later one.
      Refuse(Refusal::kEarlyLimit);
      std::lock_guard slot(p->m);
      p->early.clear();
      p->early.shrink_to_fit();
    }
    // End of stream, a broken transport or a refused peer: the seat is
    // given up at once, unless a partner has already taken it (then the
    // pair forms and ends at its first read).
    gone = true;
    if (releaseWaiting(room, p)) {
      freeSeat.armed = false;
      co_await conn->Close();
      co_return;
    }
  }

  auto [partner, early] = p->takeHandOver();
  freeSeat.armed = false;
  if (!partner) {
    releaseWaiting(room, p);
    Refuse(Refusal::kPartnerTimeout);
    co_await sendControl(conn, kWaitTimedOut);
    co_await conn->Close();
    co_return;
  }
  // The record is not needed once the pair forms.
  const uint64_t id = p->id;
  p.reset();
  if (gone) {
    // The peer left after the partner took its seat: the partner still gets
    // what the peer sent, then the pair ends.
    co_await endAfterLeaving(std::move(room), id, std::move(conn), std::move(partner), std::move(early));
    co_return;
  }
  // Forwarding runs as a task of its own, so this task's state goes now.
  asio::co_spawn(conn->get_executor(), forward(std::move(room), id, conn, std::move(partner), std::move(early)),
                 [this](std::exception_ptr e) {
                   if (e) logFailure("room task", e);
                 });
}

asio::awaitable<void> Hub::endAfterLeaving(std::string room, uint64_t pair, ConnPtr conn, ConnPtr partner,
                                           std::vector<ws::Payload> early) {
  PairEnd end{conn, partner, [&] { releasePair(room, pair); }};
  co_await passEarly(partner, early);
  co_await end.Close();
}

bool Hub::releaseWaiting(const std::string& room, const std::shared_ptr<pending>& p) {
  {
    std::lock_guard lock(mu);
    auto it = waiting.find(room);
    if (it == waiting.end() || it->second != p) return false;
    dropWaiting(it);
  }
  p->stopTimer();
  return true;
}

asio::awaitable<void> Hub::forward(std::string room, uint64_t pair, ConnPtr src, ConnPtr dst,
                                   std::vector<ws::Payload> early) {
  // However this loop ends, even by an exception, both connections close and
  // the room is freed.
  PairEnd end{src, dst, [&] { releasePair(room, pair); }};
  bool failed = !co_await passEarly(dst, early);
  early.clear();
  early.shrink_to_fit();
  while (!failed) {
    // Idle pairs wait here rather than inside ReadMessage: its coroutine
    // state is several times larger, and most pairs are idle most of the time.
    if (co_await src->WaitMessage()) break;
    auto msg = co_await src->ReadMessage();
    if (!msg) break;
    if (msg->type != ws::BinaryMessage) continue;  // text from a browser is never passed on
    if (co_await dst->WriteBinary(msg->payload)) break;
    CountForwarded(msg->payload.size());
  }
  co_await end.Close();
}

}  // namespace relay
