// Printing events for people (local times, terminal-safe text) and for programs (JSON lines).
#include "chat/output.h"

#include <nlohmann/json.hpp>

namespace chat {

std::string Event::get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

std::string TerminalSafe(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        out += kReplacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Length and lowest value of a well-formed sequence (RFC 3629).
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    bool ok = len >= 2 && c <= 0xF4 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += kReplacement;
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) act as escape sequences in some terminals.
    if (cp <= 0x9F) {
      out += kReplacement;
      i += len;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string JSONLine(const Event& e, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  // An ordered object: the event name first, then its fields as given.
  nlohmann::ordered_json j;
  j["event"] = e.name;
  j["time"] = stamp;
  for (const auto& [k, v] : e.fields) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string clock(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string("[") + buf + "] ";
}

// Continuation lines of a multi-line text line up under its first line.
std::string indent(const std::string& text, size_t width) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

}  // namespace

void Printer::Print(const Event& e) {
  std::time_t now = std::time(nullptr);
  if (json_) {
    std::fprintf(out_, "%s\n", JSONLine(e, now).c_str());
    std::fflush(out_);
    return;
  }
  std::string stamp = clock(now);
  std::FILE* to = err_;
  std::string line;
  if (e.name == "message") {
    to = out_;
    std::string mark = e.get("direction") == "in" ? "< " : "> ";
    line = mark + indent(TerminalSafe(e.get("text")), stamp.size() + mark.size());
  } else if (e.name == "status") {
    std::string state = e.get("state"), detail = e.get("detail");
    if (state == "connecting") {
      line = "connecting to " + e.get("relay") + ", room " + TerminalSafe(e.get("room"));
    } else if (state == "waiting") {
      line = "waiting for the peer";
    } else if (state == "paired") {
      line = "paired, role " + detail;
    } else if (state == "secured") {
      line = interactive_ ? "secured; type a message and press Enter (/leave or Ctrl-D to leave)" : "secured";
    } else if (state == "closed") {
      line = "conversation over" + (detail.empty() ? std::string() : ": " + TerminalSafe(detail));
    } else if (state == "error") {
      line = "error: " + TerminalSafe(detail);
      if (std::string cause = e.get("cause"); !cause.empty()) line += " (" + TerminalSafe(cause) + ")";
    } else {
      line = state + (detail.empty() ? std::string() : " " + TerminalSafe(detail));
    }
  } else if (e.name == "peer") {
    line = "peer fingerprint " + e.get("fingerprint");
    std::string trust = e.get("trust"), pin = e.get("pin");
    if (trust == "verified") {
      line += " (verified: the fingerprint you expected)";
    } else if (pin == "new") {
      line += " (first contact: pinned for this room; compare fingerprints out of band)";
    } else if (pin == "known") {
      line += " (the identity pinned for this room)";
    } else {
      line += " (not verified)";
    }
  } else if (e.name == "identity") {
    line = std::string(e.get("created") == "true" ? "created identity " : "identity ") + e.get("file") +
           "; your fingerprint " + e.get("fingerprint");
  } else if (e.name == "link") {
    line = "new conversation; send this link to one person: " + e.get("url");
  } else {
    line = TerminalSafe(e.get("text"));
  }
  std::fprintf(to, "%s%s\n", stamp.c_str(), line.c_str());
  std::fflush(to);
}

}  // namespace chat
