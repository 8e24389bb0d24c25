// Command-line words read as options.
#include "common/flags.h"

namespace qm {

// Splits a word into a name and an optional inline value, which the other two functions then
// interpret as a switch or complete from the following word. FlagValue advances the caller's own
// index.
std::optional<FlagWord> SplitFlagWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return std::nullopt;
  word.remove_prefix(word[1] == '-' ? 2 : 1);
  FlagWord out;
  size_t eq = word.find('=');
  // Without "=", eq is npos and substr takes the whole remainder.
  out.name = std::string(word.substr(0, eq));
  if (eq != std::string_view::npos) out.value = std::string(word.substr(eq + 1));
  return out;
}

std::optional<bool> SwitchValue(const std::optional<std::string>& inlineValue) {
  if (!inlineValue || *inlineValue == "true" || *inlineValue == "1") return true;
  if (*inlineValue == "false" || *inlineValue == "0") return false;
  return std::nullopt;
}

std::optional<std::string> FlagValue(const FlagWord& flag, const std::vector<std::string>& args, size_t& index) {
  if (flag.value) return flag.value;
  if (index + 1 >= args.size()) return std::nullopt;
  return args[++index];
}

}  // namespace qm
