// How a command-line word is read as an option, shared by the relay and the terminal peer.
#include "common/flags.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Flags, SplitFlagWord) {
  struct Case {
    std::string word;
    bool isFlag;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"-relay", true, "relay", std::nullopt},
      {"--relay", true, "relay", std::nullopt},
      {"-relay=ws://h/ws?a=b", true, "relay", "ws://h/ws?a=b"},  // only the first "=" splits
      {"--send=", true, "send", ""},                           // an empty value is still a value
      {"---x", true, "-x", std::nullopt},                      // a third dash is the program's to judge
      {"-=x", true, "", "x"},
      {"room", false, "", std::nullopt},
      {"-", false, "", std::nullopt},  // commonly standard input, never an option
      {"--", false, "", std::nullopt},
      {"", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::optional<FlagWord> w = SplitFlagWord(c.word);
    ASSERT_EQ(w.has_value(), c.isFlag);
    if (!w) continue;
    EXPECT_EQ(w->name, c.name);
    EXPECT_EQ(w->value, c.value);
  }
}

TEST(Flags, SwitchValue) {
  EXPECT_EQ(SwitchValue(std::nullopt), true);
  for (const char* on : {"true", "1"}) EXPECT_EQ(SwitchValue(std::string(on)), true) << on;
  for (const char* off : {"false", "0"}) EXPECT_EQ(SwitchValue(std::string(off)), false) << off;
  for (const char* bad : {"", "yes", "TRUE", "01", " true"}) EXPECT_EQ(SwitchValue(std::string(bad)), std::nullopt) << bad;
}

TEST(Flags, FlagValueTakesTheNextWordOnlyWithoutAnInlineValue) {
  const std::vector<std::string> args = {"-send", "-json", "-wait=3", "-pins"};
  size_t i = 0;
  // The next word is the value even when it looks like an option.
  EXPECT_EQ(FlagValue(*SplitFlagWord(args[i]), args, i), "-json");
  EXPECT_EQ(i, 1u);
  i = 2;
  EXPECT_EQ(FlagValue(*SplitFlagWord(args[i]), args, i), "3");
  EXPECT_EQ(i, 2u);
  i = 3;
  EXPECT_EQ(FlagValue(*SplitFlagWord(args[i]), args, i), std::nullopt);
  EXPECT_EQ(i, 3u);
}

}  // namespace
}  // namespace qm
