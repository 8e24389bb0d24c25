// The relay's running counters: what the forwarding path, the server and the
// refusal hook add to, and what the metrics listener reads.
#pragma once

#include "relay/refusal.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace relay {

// Every field is a relaxed atomic: readers want a recent figure, not an
// ordering, and the forwarding loop must pay no more than one uncontended
// add per message. The forwarding counters sit on a cache line of their own
// so that the rarer updates (connections, refusals) never share it.
struct Stats {
  alignas(64) std::atomic<uint64_t> messagesForwarded{0};
  std::atomic<uint64_t> bytesForwarded{0};

  alignas(64) std::atomic<uint64_t> pairsFormed{0};
  // Connections in the HTTP request loop (a WebSocket leaves it on upgrade).
  std::atomic<int64_t> httpConns{0};
  std::array<std::atomic<uint64_t>, kRefusalCount> refusals{};
};

// The process's one set (zero-initialised before any code runs).
inline constinit Stats stats;

inline void CountForwarded(uint64_t bytes) {
  stats.messagesForwarded.fetch_add(1, std::memory_order_relaxed);
  stats.bytesForwarded.fetch_add(bytes, std::memory_order_relaxed);
}

// A RefusalHook that counts each refusal under its reason.
inline void CountRefusal(Refusal r) {
  const auto i = static_cast<size_t>(r);
  if (i < stats.refusals.size()) stats.refusals[i].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace relay
