// What quillmar-chat prints: status lines and messages with local times for people, one JSON object per event for programs.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chat {

// One event; fields are printed in order. Event names: "identity", "link",
// "status", "peer", "safety", "message", "notice".
struct Event {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string get(std::string_view key) const;
};

// How much of a text's layout survives TerminalSafe: a message keeps its
// line feeds (and is shown indented under its first line); every other field
// is one line, so a relay's reason cannot start a line that looks like one of
// ours ("peer fingerprint ... (verified ...)").
enum class Layout { kOneLine, kMultiLine };

// Text from outside (the peer, the relay, a link someone sent) made safe for
// a terminal. Replaced by U+FFFD: invalid UTF-8; C0 controls but tab (and
// line feed in kMultiLine) and DEL, so no escape sequence reaches the
// terminal (titles, colours, OSC 8 links, OSC 52 clipboard writes); C1
// controls (U+0080 to U+009F, CSI and OSC among them); and the invisible
// format characters that make text read otherwise than it is: bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069), line and paragraph separators (U+2028,
// U+2029), zero-width characters (U+200B to U+200D, U+2060 to U+2064,
// U+FEFF) and the deprecated format controls U+206A to U+206F.
std::string TerminalSafe(std::string_view text, Layout layout = Layout::kOneLine);

// The JSON line of an event: {"event":NAME,"time":ISO-8601 local,...fields}.
// Every field is a text for people and goes through TerminalSafe, except a
// message's text, which is the peer's data and is kept as it came (invalid
// UTF-8 aside, which becomes U+FFFD); the line itself writes every character
// TerminalSafe would replace as a \u escape, so printing a raw line to a
// terminal is safe too while a program reading it gets the exact text.
std::string JSONLine(const Event& e, std::time_t when);

// The human form: "[HH:MM:SS] ..." lines; messages go to out, everything
// else to err, so `quillmar-chat ... > file` keeps just the conversation.
class Printer {
 public:
  Printer(bool json, std::FILE* out, std::FILE* err) : json_(json), out_(out), err_(err) {}
  void Print(const Event& e);
  // On a terminal, "secured" also says how to type and leave.
  void SetInteractive(bool on) { interactive_ = on; }

 private:
  bool json_;
  bool interactive_ = false;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace chat
