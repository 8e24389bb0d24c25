// ASCII text helpers.
#include "common/text.h"

#include <algorithm>

namespace qm {

// Works byte by byte without consulting the locale, so results are the same on every system.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would read past the end of a shorter
  // b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimASCIISpace(std::string_view s) {
  // '\t' to '\r' is the contiguous run 9 to 13.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // Still a view into the caller's buffer, which must outlive it.
  return s;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so c >> 4 stays within 0 to 15: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

}  // namespace qm
