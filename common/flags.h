// The pieces of command-line parsing the relay and the terminal peer share:
// how a word names an option and where that option's value comes from. What
// an option means, and what a mistake is called, stays with each program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// An option as written: "-name", "--name", "-name=value" or "--name=value".
struct FlagWord {
  std::string name;                  // after the dashes, up to the first "="
  std::optional<std::string> value;  // after that "=", when there is one
};

// The option a word names; nothing when it names none: a word not starting
// with "-", "-" alone, and "--" (which ends the options, where a program
// recognises that). A third dash or an empty name is left in `name` for the
// program to judge ("---x" gives "-x", "-=x" gives "" with value "x").
std::optional<FlagWord> SplitFlagWord(std::string_view word);

// A switch's state: on when written bare, "=true" or "=1", off with "=false"
// or "=0"; nothing for any other value.
std::optional<bool> SwitchValue(const std::optional<std::string>& inlineValue);

// The value of an option that takes one: the text after "=", else the next
// word, which is used up (index moves past it) even when it starts with a
// dash. Nothing when the option is the last word.
std::optional<std::string> FlagValue(const FlagWord& flag, const std::vector<std::string>& args, size_t& index);

}  // namespace qm
