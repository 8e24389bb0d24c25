// The relay's configuration: the PORT variable, the command-line options and
// the listen-address helper the start-up log uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr std::string_view kAddrHelp = "listen address";
inline constexpr std::string_view kDirHelp =
    "directory of static web assets (default: assets embedded at build time if present, else "
    "./web/static)";
inline constexpr std::string_view kMetricsHelp =
    "listen address for /metrics (Prometheus text) and /healthz, apart from the main port, e.g. 127.0.0.1:9100; "
    "empty: off";
inline constexpr std::string_view kVersionHelp = "print the version and exit";
inline constexpr std::string_view kTlsCertHelp =
    "PEM file with the TLS certificate, then its chain: the main port speaks https (with -tls-key); "
    "re-read when it changes or on SIGHUP";
inline constexpr std::string_view kTlsKeyHelp = "PEM file with the TLS certificate's private key (with -tls-cert)";
inline constexpr std::string_view kRedirectAddrHelp =
    "with -tls-cert: listen address (e.g. :80) of a plain-HTTP listener that redirects every request to https";

// What one client may hold and how long it may take. A zero duration or count
// turns that limit off. Defaults are sized for a public relay on a small
// machine; each has a flag.
struct Limits {
  // A request head must be complete this long after its first byte (or after
  // the connection opened); a body gets as long again.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A kept-alive connection may sit between requests this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // A write that makes no progress for this long ends the connection (and
  // the pair it belongs to).
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // A WebSocket message whose first bytes have arrived must be complete
  // this long after (a half-sent message holds up to 4 MiB).
  std::chrono::milliseconds messageTimeout{std::chrono::seconds(60)};
  // Open connections (HTTP and WebSocket) in all, per client address (an
  // IPv6 client's /64) and per client network (IPv4 /24, IPv6 /48). The
  // network cap keeps a host with many addresses from taking every place:
  // filling the total takes maxConns / maxConnsPerNet networks.
  size_t maxConns = 10000;
  size_t maxConnsPerAddr = 64;
  size_t maxConnsPerNet = 256;
  // Rooms with a peer waiting for its partner, likewise.
  size_t maxWaiting = 5000;
  size_t maxWaitingPerAddr = 16;
  size_t maxWaitingPerNet = 64;
  // Peers whose X-Forwarded-For header names the client (addresses or
  // CIDR prefixes, as given).
  std::vector<std::string> trustedProxies;
};

struct Options {
  std::string addr;
  std::string dir;
  // Listen address of the metrics and health listener; empty: none.
  std::string metrics;
  // Certificate and key files (both or neither); with them the main
  // listener speaks TLS.
  std::string tlsCert;
  std::string tlsKey;
  // Listen address of the plain-HTTP redirect listener; empty: none.
  std::string redirectAddr;
  Limits limits;
};

// ":8080", or ":" followed by port when port is set and not empty.
std::string DefaultAddr(const char* port);

// What parsing the command line came to.
struct ParseResult {
  enum class Outcome {
    kRun,    // options parsed; run with them
    kHelp,   // -h or -help: usage printed, exit 0
    kError,  // bad command line: error and usage printed, exit 2
    kVersion,  // -version: print the version, exit 0
  };
  Outcome outcome = Outcome::kRun;
  Options options;
  // What goes to standard error: the error line (if any) and the usage.
  std::string message;
};

// Parses the arguments after the program name the way the common flag
// parsers of the Unix world do: one or two dashes, the value after "=" or as
// the next argument, parsing stops at the first non-option (or after "--");
// later occurrences of an option override earlier ones.
ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::string& defaultAddr);

// The usage text: "Usage of <program>:" and every option with its help.
std::string Usage(std::string_view program, const std::string& defaultAddr);

// The ":port" form of a listen address shown in the second start-up line.
std::string normalizeAddr(std::string_view addr);

// "30s", "1m30s", "500ms", "2h", "0": a duration as the flags take it.
bool ParseDuration(std::string_view text, std::chrono::milliseconds* out);
// The shortest such text for a duration ("30s", "2m0s" is written "2m").
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace relay
