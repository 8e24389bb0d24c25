// The small text helpers the relay's files share beside common/text.h: blanks
// around a header item, percent-decoding. Header-only, so that the hub
// library, which links none of the HTTP side, uses the same definitions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace relay {

// s without the spaces and tabs (HTTP's optional white space) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes "%XX" escapes, and with plusIsSpace (a query component) reads "+"
// as a space; nullopt when an escape is malformed.
inline std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = qm::HexDigitValue(s[i + 1]), lo = qm::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace relay
