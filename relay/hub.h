// The room hub: pairs the two WebSocket peers that name the same room and
// forwards binary messages between them.
#pragma once

#include "relay/exchange.h"
#include "relay/refusal.h"
#include "ws/conn.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

// The four control messages the relay sends to browsers, byte for byte.
inline constexpr std::string_view kPairedServer = R"({"type":"paired","role":"server"})";
inline constexpr std::string_view kPairedClient = R"({"type":"paired","role":"client"})";
inline constexpr std::string_view kRoomFull = R"({"type":"error","reason":"room is full"})";
inline constexpr std::string_view kWaitTimedOut =
    R"({"type":"error","reason":"timed out waiting for a peer"})";

inline constexpr std::string_view kMissingRoom = "missing room";
inline constexpr std::string_view kRoomTooLong = "room name too long";

// Longest room name, in bytes after decoding. Conversation codes are 15
// characters; a name is held twice per pair for the pair's whole life, so
// its length is a cost every idle pair would otherwise carry.
inline constexpr size_t kMaxRoomName = 64;

// How long a lone peer waits for a partner in the executable.
inline constexpr std::chrono::seconds kPartnerWait{600};

// The first value of the query parameter "room" of a request target, with
// percent escapes decoded and "+" read as a space; empty when there is none.
std::string RoomFromTarget(std::string_view target);

// What the hub allows beyond the rules of pairing (zero: no limit).
struct HubLimits {
  size_t maxWaiting = 0;         // rooms with a waiting peer, in all
  size_t maxWaitingPerAddr = 0;  // ... per client address (AddressKey)
  size_t maxWaitingPerNet = 0;   // ... per client network (NetworkKey)
  // A write to a peer that makes no progress for this long ends the pair.
  std::chrono::milliseconds writeTimeout{0};
  // A message that has started to arrive must be complete this long after.
  std::chrono::milliseconds messageTimeout{0};
};

// What a waiting peer may send before it is paired. A peer only sends before
// its partner comes in the moment between being told its role and the
// partner's task taking over, so a few messages of a handshake's size is
// all a sound client ever needs. Binary messages are kept and passed on
// first once the partner comes; each message, of any type, is charged its
// payload plus kEarlyMessageCost for the record kept of it, and counted. A
// peer whose next message would cross either budget is closed and its room
// freed; the check comes before its payload is read.
inline constexpr size_t kEarlyBytes = 64 * 1024;
inline constexpr size_t kEarlyMessages = 64;
// A kept payload's vector and its allocation's bookkeeping, rounded up.
inline constexpr size_t kEarlyMessageCost = 64;

class Hub {
 public:
  // Writes one line (without its line feed) to the relay's log.
  using LogFunc = std::function<void(std::string_view)>;

  // wait: how long a lone peer waits for a partner before it is sent away.
  // log: where "upgrade failed" lines go; by default standard error with the
  // local date and time in front.
  explicit Hub(std::chrono::steady_clock::duration wait, LogFunc log = {}, HubLimits limits = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler for "/ws". On a successful upgrade it takes the connection
  // over and returns; the room's part then runs as a task of its own on the
  // connection's executor. The hub must outlive the running of that
  // executor's context (tasks left suspended are only destroyed, never
  // resumed, when the context goes).
  boost::asio::awaitable<void> HandleWS(Exchange& ex);

  // Rooms that have a waiting peer / a forwarding pair (for tests and
  // diagnostics; a snapshot).
  size_t WaitingRooms() const;
  size_t ActiveRooms() const;

 private:
  struct pending;
  using ConnPtr = std::shared_ptr<ws::Conn>;

  // Where a newly upgraded connection goes: refused (the room has a pair),
  // second into a waiting room (p is the waiting peer's record), or first
  // (p is its own new record, already in `waiting`).
  enum class Seat { Full, Second, First };
  struct Seating {
    Seat seat = Seat::Full;
    std::shared_ptr<pending> p;
  };
  // net: NetworkKey(addr), worked out before mu is taken.
  Seating takeSeat(const std::string& room, const ConnPtr& conn, const std::string& addr, const std::string& net);
  // Would a newcomer from addr be turned away by the waiting caps? Only a
  // peer that would wait counts; a partner or a refused third never does.
  std::optional<Refusal> overWaitingCaps(const std::string& room, const std::string& addr, const std::string& net);
  boost::asio::awaitable<void> serve(std::string room, ConnPtr conn, Seating seating);
  // The waiting peer's task: watches the connection until the partner comes,
  // the wait ends or the peer goes.
  boost::asio::awaitable<void> wait(std::string room, ConnPtr conn, std::shared_ptr<pending> p);
  boost::asio::awaitable<void> sleepUntilWoken(std::shared_ptr<pending> p);
  // What one read of a waiting peer came to.
  enum class EarlyRead { kOk, kGone, kOverBudget };
  boost::asio::awaitable<EarlyRead> readWhileWaiting(ConnPtr conn, std::shared_ptr<pending> p);
  // Takes a waiting peer's record out of the tables if it is still there;
  // false when a partner has taken the seat.
  bool releaseWaiting(const std::string& room, const std::shared_ptr<pending>& p);
  boost::asio::awaitable<void> forward(std::string room, uint64_t pair, ConnPtr src, ConnPtr dst,
                                       std::vector<ws::Payload> early = {});
  // A waiting peer that left after its partner took the seat: the partner
  // gets what the peer sent, then the pair ends.
  boost::asio::awaitable<void> endAfterLeaving(std::string room, uint64_t pair, ConnPtr conn, ConnPtr partner,
                                               std::vector<ws::Payload> early);
  // Under mu: takes a waiting record out of the tables.
  void dropWaiting(std::unordered_map<std::string, std::shared_ptr<pending>>::iterator it);
  void releasePair(const std::string& room, uint64_t pair);
  void logFailure(std::string_view task, std::exception_ptr e);

  const HubLimits limits_;

  const std::chrono::steady_clock::duration wait_;
  const LogFunc log_;

  // mu guards the two tables and nextPair_, nothing else; it is never held
  // across network input or output.
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<pending>> waiting;
  // The value identifies the pair that holds the room, so that a forwarding
  // loop that ends late does not free the room of the pair formed after it.
  std::unordered_map<std::string, uint64_t> active;
  uint64_t nextPair_ = 0;
  // Waiting rooms per client address and per client network.
  std::unordered_map<std::string, size_t> waitingPerAddr_, waitingPerNet_;
};

}  // namespace relay
