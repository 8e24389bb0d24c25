// The operator's view of a running relay: the Prometheus text exposition of
// its counters and the separate listener that serves it with /healthz.
#pragma once

#include "common/error.h"
#include "relay/refusal.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

// Builds text in the Prometheus exposition format 0.0.4: each metric family
// opens with its # HELP and # TYPE lines, then its samples, one a line.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // type: "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }

  const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// Help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);

// Everything one scrape reports, read at one moment.
struct MetricsSnapshot {
  uint64_t httpConns = 0;
  uint64_t waitingRooms = 0;
  uint64_t pairedRooms = 0;
  uint64_t pairsFormed = 0;
  uint64_t messagesForwarded = 0;
  uint64_t bytesForwarded = 0;
  std::array<uint64_t, kRefusalCount> refusals{};
  // Left out where the platform cannot tell.
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openFds;
};

// The process-wide counters and this process's memory and descriptors; the
// room figures are the caller's (the hub's).
MetricsSnapshot TakeSnapshot(uint64_t waitingRooms, uint64_t pairedRooms);

// The exposition of a snapshot. It holds counts only: no room name or client
// address ever reaches it.
std::string RenderMetrics(const MetricsSnapshot& s, std::string_view version);

// What the metrics listener allows a scraper. The listener has its own cap,
// apart from the public ones, so that a crowd on the main port cannot keep
// the operator from looking; the cap is small and every connection answers
// one request within the deadlines and closes. When every place is taken, a
// newcomer takes the place of the oldest connection that has not yet sent
// its request: a scraper sends its request at once, so connections that sit
// silent cannot keep it out, however often they are reopened.
struct MetricsLimits {
  size_t maxConns = 8;
  // A scraper's request is a few dozen bytes sent with the connection.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(2)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
};

// Serves GET and HEAD of /metrics (render() gives the body) and /healthz
// ("ok"); every other path is 404 and every other method 405. Returns when
// accepting fails for good.
boost::asio::awaitable<qm::Error> ServeMetrics(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::function<std::string()> render, MetricsLimits limits = {});

}  // namespace relay
