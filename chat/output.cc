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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 sequence at s[i]: its code point and length, or ok false when it
// is not well formed (RFC 3629: no overlong forms, surrogates or values past
// U+10FFFF), which callers step over one byte at a time.
struct Decoded {
  uint32_t cp = 0;
  size_t len = 1;
  bool ok = false;
};

Decoded decodeAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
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
  if (!ok) return {};
  return {cp, len, true};
}

// Characters a terminal acts on or that change how the text around them
// reads while showing nothing themselves.
bool unsafe(uint32_t cp, Layout layout) {
  if (cp < 0x20) return !(cp == '\t' || (cp == '\n' && layout == Layout::kMultiLine));
  // DEL, and the C1 controls, which some terminals take as escape sequences
  // (U+009B is CSI, U+009D OSC).
  if (cp >= 0x7F && cp <= 0x9F) return true;
  return cp == 0x061C                       // ARABIC LETTER MARK
         || (cp >= 0x200B && cp <= 0x200F)  // zero-width space, non-joiner, joiner; LRM, RLM
         || (cp >= 0x2028 && cp <= 0x202E)  // line, paragraph separators; embeddings, overrides
         || (cp >= 0x2060 && cp <= 0x206F)  // word joiner, invisible operators, isolates, deprecated
         || cp == 0xFEFF;                   // zero-width no-break space (byte order mark)
}

// A JSON text with each character `unsafe` names written as a \u escape
// (the serialiser escapes the C0 controls itself, but none of the others).
std::string escapeUnsafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    Decoded d = decodeAt(json, i);
    if (d.ok && d.cp >= 0x7F && unsafe(d.cp, Layout::kOneLine)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.cp));
      out += buf;
    } else {
      out.append(json, i, d.len);
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string TerminalSafe(std::string_view s, Layout layout) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decodeAt(s, i);
    if (!d.ok || unsafe(d.cp, layout)) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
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
  for (const auto& [k, v] : e.fields) {
    bool data = e.name == "message" && k == "text";
    j[k] = data ? v : TerminalSafe(v);
  }
  return escapeUnsafe(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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

// A new invitation's link, or what became of the invitation once secured.
std::string linkLine(const Event& e) {
  std::string result = e.get("result");
  if (result.empty()) return "new conversation; send this link to one person: " + TerminalSafe(e.get("url"));
  if (result == "matched") return "verified by link: the person who answered made the link you opened";
  if (result == "proved") return "verified by link: this person opened the link you shared";
  return "warning: this person has not shown your link (an older app, or not the person you sent it to); "
         "not verified: compare the safety code";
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
  // Every field is shown through TerminalSafe, whoever made it: the role and
  // reasons come from the relay, the relay and room from a link someone sent.
  auto field = [&e](std::string_view key) { return TerminalSafe(e.get(key)); };
  std::string line;
  if (e.name == "message") {
    to = out_;
    std::string mark = e.get("direction") == "in" ? "< " : "> ";
    line = mark + indent(TerminalSafe(e.get("text"), Layout::kMultiLine), stamp.size() + mark.size());
  } else if (e.name == "status") {
    std::string state = e.get("state"), detail = field("detail");
    if (state == "connecting") {
      line = "connecting to " + field("relay") + ", room " + field("room");
    } else if (state == "waiting") {
      line = "waiting for the peer";
    } else if (state == "paired") {
      line = "paired, role " + detail;
    } else if (state == "secured") {
      line = interactive_ ? "secured; type a message and press Enter (/leave or Ctrl-D to leave)" : "secured";
    } else if (state == "closed") {
      line = "conversation over" + (detail.empty() ? std::string() : ": " + detail);
    } else if (state == "error") {
      line = "error: " + detail;
      if (std::string cause = field("cause"); !cause.empty()) line += " (" + cause + ")";
    } else {
      line = TerminalSafe(state) + (detail.empty() ? std::string() : " " + detail);
    }
  } else if (e.name == "peer") {
    line = "peer fingerprint " + field("fingerprint");
    std::string trust = e.get("trust"), pin = e.get("pin");
    if (trust == "verified") {
      line += " (verified: the fingerprint you expected)";
    } else if (pin == "new") {
      line += " (trusted on first use: pinned for this room)";
    } else if (pin == "known") {
      line += " (trusted on first use: the identity pinned for this room)";
    } else {
      line += " (not verified)";
    }
    // On the same line, so that it cannot be told apart from what follows.
    if (std::string code = field("safety"); !code.empty()) {
      line += "; safety code " + code + " (the same on both sides: read it to each other to verify in person)";
    }
  } else if (e.name == "identity") {
    line = std::string(e.get("created") == "true" ? "created identity " : "identity ") + field("file") +
           "; your fingerprint " + field("fingerprint");
  } else if (e.name == "link") {
    line = linkLine(e);
  } else if (e.name == "safety") {
    line = "verified in person: the safety code is the one you were given";
  } else {
    line = field("text");
  }
  std::fprintf(to, "%s%s\n", stamp.c_str(), line.c_str());
  std::fflush(to);
}

}  // namespace chat
