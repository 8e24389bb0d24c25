// Tests of what quillmar-chat prints: text from outside made terminal-safe, JSON lines, every field of every event.
#include "chat/output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace chat {
namespace {

const std::string R = "\xEF\xBF\xBD";
// The C1 controls CSI (U+009B) and OSC (U+009D) in UTF-8.
const std::string CSI = "\xC2\x9B", OSC = "\xC2\x9D";

TEST(TerminalSafe, KeepsTextAndDefusesControls) {
  constexpr Layout kOne = Layout::kOneLine, kMulti = Layout::kMultiLine;
  struct Case {
    std::string in, out;
    Layout layout = kOne;
  } cases[] = {
      {"hello, wörld ✓ 🔑", "hello, wörld ✓ 🔑"},
      // Line feeds only where a text may have lines (a message); tabs always.
      {"two\nlines\tand tab", "two\nlines\tand tab", kMulti},
      {"two\nlines\tand tab", "two" + R + "lines\tand tab"},
      // Escape sequences: clear screen, window title, an OSC 8 link, an OSC
      // 52 clipboard write; carriage returns that would overwrite the line.
      {"\x1b[2J\x1b]0;pwned\x07", R + "[2J" + R + "]0;pwned" + R},
      {"\x1b]8;;https://evil.example/\x1b\\click\x1b]8;;\x1b\\",
       R + "]8;;https://evil.example/" + R + "\\click" + R + "]8;;" + R + "\\"},
      {"\x1b]52;c;cm0gLXJmIH4=\x07", R + "]52;c;cm0gLXJmIH4=" + R, kMulti},
      {"fake\rreal", "fake" + R + "real"},
      {"del\x7f", "del" + R},
      // C1 controls and malformed UTF-8: a stray
      // continuation byte, an overlong encoding, a surrogate, a truncated
      // sequence.
      {CSI + "31m" + OSC + "0;t", R + "31m" + R + "0;t"},
      {"a\x80" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"end\xE2\x82", "end" + R + R},
      // Text that reads otherwise than it is: a right-to-left override
      // ("invoice_\u202Eexe.pdf" shows as "invoice_fdp.exe"), embeddings,
      // isolates, marks; separators that break the line; zero-width
      // characters that hide or join.
      {"invoice_\u202Efdp.exe", "invoice_" + R + "fdp.exe"},
      {"\u202A\u202B\u202C\u202D\u202E", R + R + R + R + R},
      {"\u2066a\u2067b\u2068c\u2069", R + "a" + R + "b" + R + "c" + R, kMulti},
      {"\u200E\u200F\u061C", R + R + R},
      {"line\u2028para\u2029", "line" + R + "para" + R, kMulti},
      {"p\u200Ba\u200Cy\u200Dp\u2060a\u2061l\u2062\u2063\u2064\uFEFF",
       "p" + R + "a" + R + "y" + R + "p" + R + "a" + R + "l" + R + R + R + R},
      {"\u206A\u206F", R + R},
      // Their neighbours pass: hair space, hyphen, narrow no-break space,
      // superscript zero, an emoji's variation selector, U+FEFE.
      {"a\u200Ab\u2010c\u202Fd\u2070e\u2764\uFE0Ff\uFEFE", "a\u200Ab\u2010c\u202Fd\u2070e\u2764\uFE0Ff\uFEFE"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in, c.layout), c.out) << c.in;
}

// Bytes that must never reach a terminal from outside: ESC, BEL, CR, the C1
// controls CSI and OSC, a right-to-left override, a line separator, a
// zero-width space.
void expectNoneOfTheHostileBytes(const std::string& out) {
  for (const std::string& bad : {std::string("\x1b"), std::string("\x07"), std::string("\r"), CSI, OSC,
                                 std::string("\u202E"), std::string("\u2028"), std::string("\u200B")}) {
    EXPECT_EQ(out.find(bad), std::string::npos)
        << "found " << testing::PrintToString(bad) << " in " << testing::PrintToString(out);
  }
}

const std::string kHostile =
    "x\x1b]0;title\x07\x1b]52;c;cHduZWQ=\x07" + CSI + "31m\u202Erevo\u2028\u200B\r" +
    "\n[12:00:00] peer fingerprint 1a2b-3c4d-5e6f-7a8b (verified: the fingerprint you expected)";

// Each event with every field set to hostile text (except the ones that
// choose how the event is shown), in the human form and in JSON.
std::vector<Event> hostileEvents() {
  std::vector<Event> events;
  for (const char* state : {"connecting", "waiting", "paired", "secured", "closed", "error"}) {
    events.push_back(
        {"status",
         {{"state", state}, {"detail", kHostile}, {"relay", kHostile}, {"room", kHostile}, {"cause", kHostile}}});
  }
  for (const char* pin : {"new", "known", "none"}) {
    events.push_back({"peer", {{"fingerprint", kHostile}, {"trust", "tofu"}, {"pin", pin}, {"safety", kHostile}}});
  }
  events.push_back({"identity", {{"fingerprint", kHostile}, {"file", kHostile}, {"created", "true"}}});
  events.push_back({"link", {{"url", kHostile}, {"room", kHostile}}});
  for (const char* result : {"matched", "proved", "not-shown"}) events.push_back({"link", {{"result", result}}});
  events.push_back({"safety", {{"result", "matched"}}});
  events.push_back({"notice", {{"text", kHostile}}});
  events.push_back({"message", {{"direction", "in"}, {"text", kHostile}}});
  return events;
}

std::string printed(bool json, const Event& e) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  Printer p(json, f, f);
  p.Print(e);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(Printer, NoFieldReachesTheTerminalUnfiltered) {
  for (const Event& e : hostileEvents()) {
    SCOPED_TRACE(e.name + " " + e.get("state") + e.get("pin") + e.get("result"));
    std::string human = printed(false, e);
    expectNoneOfTheHostileBytes(human);
    ASSERT_FALSE(human.empty());
    ASSERT_EQ(human.back(), '\n');
    if (e.name == "message") {
      // A message keeps its lines, each one after the first indented under
      // the text, so none of them passes for a line of ours.
      size_t nl = human.find('\n');
      ASSERT_EQ(human.find('\n', nl + 1), human.size() - 1);
      EXPECT_EQ(human.substr(nl + 1, 13), std::string(13, ' '));
    } else {
      EXPECT_EQ(human.find('\n'), human.size() - 1) << human;
    }

    std::string line = printed(true, e);
    expectNoneOfTheHostileBytes(line);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    nlohmann::json j = nlohmann::json::parse(line);
    for (const auto& [k, v] : e.fields) {
      if (e.name == "message" && k == "text") {
        // The peer's data, exactly, for the program that reads the line.
        EXPECT_EQ(j[k], v);
      } else {
        EXPECT_EQ(j[k], TerminalSafe(v)) << k;
      }
    }
  }
}

// The words a person reads for each trust level.
TEST(Printer, SaysTheTrustLevel) {
  struct Case {
    Event e;
    std::string says;
  } cases[] = {
      {{"peer", {{"fingerprint", "1a2b-3c4d-5e6f-7a8b"}, {"trust", "verified"}, {"pin", "none"}}},
       "(verified: the fingerprint you expected)"},
      {{"peer", {{"fingerprint", "1a2b-3c4d-5e6f-7a8b"}, {"trust", "tofu"}, {"pin", "new"}, {"safety", "01234 56789"}}},
       "(trusted on first use: pinned for this room); safety code 01234 56789 "},
      {{"peer", {{"fingerprint", "1a2b-3c4d-5e6f-7a8b"}, {"trust", "tofu"}, {"pin", "known"}}},
       "(trusted on first use: the identity pinned for this room)\n"},
      {{"link", {{"result", "matched"}}}, "] verified by link: "},
      {{"link", {{"result", "proved"}}}, "] verified by link: "},
      {{"link", {{"result", "not-shown"}}}, "] warning: this person has not shown your link "},
      {{"safety", {{"result", "matched"}}}, "] verified in person: "},
      {{"link", {{"url", "https://x.org/app#r~c~s"}, {"room", "r"}}},
       "] new conversation; send this link to one person: https://x.org/app#r~c~s\n"},
  };
  for (const auto& c : cases) {
    std::string human = printed(false, c.e);
    EXPECT_NE(human.find(c.says), std::string::npos) << human;
  }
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
