// Why the relay turned a client away or cut it off: one reason per case, and
// the one place every such decision is reported (counters hook in there).
#pragma once

#include <atomic>
#include <string_view>

namespace relay {

enum class Refusal {
  kHeadTimeout,          // the request head did not arrive in time
  kBodyTimeout,          // an announced body did not arrive in time
  kIdleTimeout,          // a kept-alive connection sent no next request
  kHeadTooLarge,         // 431: request line and fields over the limit
  kBodyTooLarge,         // 413: body over the limit
  kBadRequest,           // 400: unreadable request, or a chunk line over the limit
  kBadTransferEncoding,  // 400: a Transfer-Encoding that does not end in chunked
  kConnLimit,            // 503: too many connections in all
  kConnLimitPerAddr,     // 503: too many connections from one address
  kWaitingLimit,         // 503: too many waiting rooms in all
  kWaitingLimitPerAddr,  // 503: too many waiting rooms from one address
  kRoomFull,             // "room is full"
  kPartnerTimeout,       // "timed out waiting for a peer"
  kWriteStalled,         // a write made no progress in time
  kUpgradeFailed,        // a /ws request that was not a usable upgrade
  kConnLimitPerNet,      // 503: too many connections from one network (/24, /48)
  kWaitingLimitPerNet,   // 503: too many waiting rooms from one network
  kMessageTimeout,       // a WebSocket message that started did not finish in time
  kEarlyLimit,           // a waiting peer sent more than it may before its partner came
  kRoomNameTooLong,      // 400: a room name over the length limit
};

inline constexpr int kRefusalCount = static_cast<int>(Refusal::kRoomNameTooLong) + 1;

// A short stable name for each reason ("head_timeout", ...), for counters.
constexpr std::string_view RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kHeadTimeout: return "head_timeout";
    case Refusal::kBodyTimeout: return "body_timeout";
    case Refusal::kIdleTimeout: return "idle_timeout";
    case Refusal::kHeadTooLarge: return "head_too_large";
    case Refusal::kBodyTooLarge: return "body_too_large";
    case Refusal::kBadRequest: return "bad_request";
    case Refusal::kBadTransferEncoding: return "bad_transfer_encoding";
    case Refusal::kConnLimit: return "conn_limit";
    case Refusal::kConnLimitPerAddr: return "conn_limit_per_addr";
    case Refusal::kWaitingLimit: return "waiting_limit";
    case Refusal::kWaitingLimitPerAddr: return "waiting_limit_per_addr";
    case Refusal::kRoomFull: return "room_full";
    case Refusal::kPartnerTimeout: return "partner_timeout";
    case Refusal::kWriteStalled: return "write_stalled";
    case Refusal::kUpgradeFailed: return "upgrade_failed";
    case Refusal::kConnLimitPerNet: return "conn_limit_per_net";
    case Refusal::kWaitingLimitPerNet: return "waiting_limit_per_net";
    case Refusal::kMessageTimeout: return "message_timeout";
    case Refusal::kEarlyLimit: return "early_limit";
    case Refusal::kRoomNameTooLong: return "room_name_too_long";
  }
  return "unknown";
}

// Called once for every refusal, on the thread that made it; set before
// serving starts. Must not block.
using RefusalHook = void (*)(Refusal);

namespace detail {
inline std::atomic<RefusalHook> refusalHook{nullptr};
}

inline void SetRefusalHook(RefusalHook hook) { detail::refusalHook.store(hook, std::memory_order_release); }

// Reports one refusal.
inline void Refuse(Refusal r) {
  if (RefusalHook h = detail::refusalHook.load(std::memory_order_acquire)) h(r);
}

}  // namespace relay
