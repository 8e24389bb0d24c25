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
// "status", "peer", "message", "notice".
struct Event {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string get(std::string_view key) const;
};

// Text that came from a peer (or anywhere else) made safe for a terminal:
// invalid UTF-8 and control characters other than line feed and tab become
// U+FFFD, so no escape sequence of the peer's reaches the terminal.
std::string TerminalSafe(std::string_view text);

// The JSON line of an event: {"event":NAME,"time":ISO-8601 local,...fields}.
// Invalid UTF-8 in a field is replaced by U+FFFD.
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
