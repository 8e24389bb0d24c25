// Command-line parsing and the listen-address helpers.
#include "relay/options.h"

#include "common/flags.h"
#include "common/format.h"

#include <charconv>
#include <functional>
#include <optional>

namespace relay {

namespace {

using std::chrono::milliseconds;

// One option: its name, the type word the usage shows, its help, its default
// as text (empty: not shown) and how a value is stored.
struct Flag {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::string def;
  std::function<bool(Options&, const std::string&)> set;
};

bool parseCount(const std::string& s, size_t* out) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  *out = v;
  return true;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = s.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Sorted by name, as the usage lists them.
std::vector<Flag> flags(const std::string& defaultAddr) {
  const Limits d;
  auto duration = [](milliseconds Limits::*field) {
    return [field](Options& o, const std::string& v) { return ParseDuration(v, &(o.limits.*field)); };
  };
  auto count = [](size_t Limits::*field) {
    return [field](Options& o, const std::string& v) { return parseCount(v, &(o.limits.*field)); };
  };
  return {
      {"addr", "string", kAddrHelp, defaultAddr,
       [](Options& o, const std::string& v) { o.addr = v; return true; }},
      {"dir", "string", kDirHelp, "", [](Options& o, const std::string& v) { o.dir = v; return true; }},
      {"header-timeout", "duration",
       "time a client has to send a complete request head (as much again for a body); 0: no limit",
       FormatDuration(d.headerTimeout), duration(&Limits::headerTimeout)},
      {"idle-timeout", "duration", "time a kept-alive connection may wait for its next request; 0: no limit",
       FormatDuration(d.idleTimeout), duration(&Limits::idleTimeout)},
      {"max-conns", "int", "open connections in all; 0: no limit", std::to_string(d.maxConns),
       count(&Limits::maxConns)},
      {"max-conns-per-ip", "int", "open connections per client address (an IPv6 client: its /64); 0: no limit",
       std::to_string(d.maxConnsPerAddr), count(&Limits::maxConnsPerAddr)},
      {"max-conns-per-net", "int", "open connections per client network (IPv4 /24, IPv6 /48); 0: no limit",
       std::to_string(d.maxConnsPerNet), count(&Limits::maxConnsPerNet)},
      {"max-waiting", "int", "rooms with a peer waiting for a partner, in all; 0: no limit",
       std::to_string(d.maxWaiting), count(&Limits::maxWaiting)},
      {"max-waiting-per-ip", "int",
       "rooms with a peer waiting for a partner, per client address (an IPv6 client: its /64); 0: no limit",
       std::to_string(d.maxWaitingPerAddr), count(&Limits::maxWaitingPerAddr)},
      {"max-waiting-per-net", "int",
       "rooms with a peer waiting for a partner, per client network (IPv4 /24, IPv6 /48); 0: no limit",
       std::to_string(d.maxWaitingPerNet), count(&Limits::maxWaitingPerNet)},
      {"message-timeout", "duration",
       "time a WebSocket message may take to arrive once its first bytes have; 0: no limit",
       FormatDuration(d.messageTimeout), duration(&Limits::messageTimeout)},
      {"metrics", "string", kMetricsHelp, "", [](Options& o, const std::string& v) { o.metrics = v; return true; }},
      {"redirect-addr", "string", kRedirectAddrHelp, "",
       [](Options& o, const std::string& v) { o.redirectAddr = v; return true; }},
      {"tls-cert", "string", kTlsCertHelp, "", [](Options& o, const std::string& v) { o.tlsCert = v; return true; }},
      {"tls-key", "string", kTlsKeyHelp, "", [](Options& o, const std::string& v) { o.tlsKey = v; return true; }},
      {"trusted-proxy", "list",
       "comma-separated addresses or CIDR prefixes of reverse proxies whose X-Forwarded-For header names the "
       "client",
       "", [](Options& o, const std::string& v) {
         o.limits.trustedProxies = splitList(v);
         return true;
       }},
      // Handled by the parser itself; listed here for the usage.
      {"version", "", kVersionHelp, "", nullptr},
      {"write-timeout", "duration", "time a write to a client may make no progress before the connection ends; 0: no limit",
       FormatDuration(d.writeTimeout), duration(&Limits::writeTimeout)},
  };
}

}  // namespace

std::string DefaultAddr(const char* port) {
  if (port != nullptr && *port != '\0') return std::string(":") + port;
  return ":8080";
}

std::string Usage(std::string_view program, const std::string& defaultAddr) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : flags(defaultAddr)) {
    // A switch shows no type word, as boolean flags do.
    out += "  -" + std::string(f.name) + (f.type.empty() ? "" : " " + std::string(f.type)) + "\n    \t" +
           std::string(f.help);
    if (!f.def.empty()) out += " (default " + (f.type == "string" ? qm::Quote(f.def) : f.def) + ")";
    out += "\n";
  }
  return out;
}

ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::string& defaultAddr) {
  ParseResult r;
  r.options.addr = defaultAddr;
  auto fail = [&](std::string err) {
    r.outcome = ParseResult::Outcome::kError;
    r.message = err + "\n" + Usage(program, defaultAddr);
    return r;
  };
  const std::vector<Flag> table = flags(defaultAddr);
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<qm::FlagWord> word = qm::SplitFlagWord(args[i]);
    if (!word) break;  // the first non-option, or "--", ends parsing
    const std::string& name = word->name;
    if (name.empty() || name[0] == '-') return fail("bad flag syntax: " + args[i]);
    if (name == "version") {
      // A switch: "-version=false" is accepted the way boolean flags are.
      std::optional<bool> on = qm::SwitchValue(word->value);
      if (!on) return fail("invalid boolean value " + qm::Quote(*word->value) + " for -version");
      if (!*on) continue;
      r.outcome = ParseResult::Outcome::kVersion;
      r.message.clear();
      return r;
    }
    if (name == "h" || name == "help") {
      r.outcome = ParseResult::Outcome::kHelp;
      r.message = Usage(program, defaultAddr);
      return r;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : table) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) return fail("flag provided but not defined: -" + name);
    std::optional<std::string> value = qm::FlagValue(*word, args, i);
    if (!value) return fail("flag needs an argument: -" + name);
    if (!flag->set(r.options, *value)) {
      return fail("invalid value " + qm::Quote(*value) + " for flag -" + name + ": parse error");
    }
  }
  const Options& o = r.options;
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail("-tls-cert and -tls-key are given together");
  if (!o.redirectAddr.empty() && o.tlsCert.empty()) return fail("-redirect-addr needs -tls-cert and -tls-key");
  return r;
}

bool ParseDuration(std::string_view s, milliseconds* out) {
  if (s == "0") {
    *out = milliseconds(0);
    return true;
  }
  if (s.empty()) return false;
  double total = 0;
  while (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.')) digits++;
    if (digits == 0) return false;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + digits, value);
    if (ec != std::errc() || end != s.data() + digits) return false;
    s.remove_prefix(digits);
    double unit = 0;
    for (auto [name, ms] : {std::pair<std::string_view, double>{"ms", 1}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}}) {
      if (s.substr(0, name.size()) == name && unit == 0) {
        // "ms" before "m" so that the longer unit wins.
        unit = ms;
        s.remove_prefix(name.size());
      }
    }
    if (unit == 0) return false;
    total += value * unit;
  }
  // A year is more than any limit here needs; beyond it the value is a typo.
  if (total > 365.0 * 24 * 3600e3) return false;
  *out = milliseconds(static_cast<int64_t>(total));
  return true;
}

std::string FormatDuration(milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  int64_t s = ms / 1000;
  if (s >= 3600) {
    out += std::to_string(s / 3600) + "h";
    s %= 3600;
  }
  if (s >= 60) {
    out += std::to_string(s / 60) + "m";
    s %= 60;
  }
  if (s > 0 || out.empty()) out += std::to_string(s) + "s";
  return out;
}

std::string normalizeAddr(std::string_view addr) {
  if (addr.empty()) return ":";
  if (addr.front() == ':') return std::string(addr);
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    return std::string(addr.substr(colon));
  }
  return ":" + std::string(addr);
}

}  // namespace relay
