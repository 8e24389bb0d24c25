// Tests of what quillmar-chat prints: terminal-safe peer text and JSON event lines.
#include "chat/output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace chat {
namespace {

TEST(TerminalSafe, KeepsTextAndDefusesControls) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hello, wörld ✓ 🔑", "hello, wörld ✓ 🔑"},
      {"two\nlines\tand tab", "two\nlines\tand tab"},
      // Escape sequences (clear screen, set title) and carriage returns that
      // would overwrite what is shown.
      {"\x1b[2J\x1b]0;pwned\x07", R + "[2J" + R + "]0;pwned" + R},
      {"fake\rreal", "fake" + R + "real"},
      {"del\x7f", "del" + R},
      // C1 control CSI (U+009B) and malformed UTF-8: a stray continuation
      // byte, an overlong encoding, a surrogate, a truncated sequence.
      {"\xC2\x9B" "31m", R + "31m"},
      {"a\x80" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"end\xE2\x82", "end" + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.in;
}

TEST(JSONLine, OneObjectPerEvent) {
  Event e{"message", {{"direction", "in"}, {"text", "a \"quote\"\nline\x01 and \xFF"}}};
  std::string line = JSONLine(e, 0);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "time", "direction", "text"}));
  EXPECT_EQ(j["event"], "message");
  EXPECT_EQ(j["text"], "a \"quote\"\nline\x01 and \xEF\xBF\xBD");
  EXPECT_EQ(j["time"].get<std::string>().size(), 24u);  // 1970-01-01T00:00:00+0000
}

}  // namespace
}  // namespace chat
