// ASCII text helpers every layer uses: case folding, white space, hex digits, percent-encoding.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z lowered; every other byte (UTF-8 included) as it is.
std::string AsciiLower(std::string_view s);

// Equal when A-Z and a-z are taken as the same; nothing else is folded.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimASCIISpace(std::string_view s);

// s with every byte percent-encoded (%XX, upper-case hex) except A-Z a-z 0-9
// and the bytes in `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep);

}  // namespace qm
