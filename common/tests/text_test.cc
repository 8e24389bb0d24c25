// The shared ASCII text helpers.
#include "common/text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Pins the helpers to ASCII: bytes of multi-byte UTF-8 characters are never folded or trimmed, and
// are percent-encoded one by one.
TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("WebSocket-Ä-0123-Z"), "websocket-Ä-0123-z");
  EXPECT_TRUE(EqualFoldASCII("Upgrade", "uPGRADE"));
  EXPECT_FALSE(EqualFoldASCII("abcd", "abce"));
  EXPECT_FALSE(EqualFoldASCII("abcd", "abcd "));
  // The second bytes differ by 0x20, just as A and a do, so folding without a range check could
  // wrongly match them.
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4")) << "Ä and ä are not ASCII";
}

TEST(Text, TrimAndHexDigits) {
  EXPECT_EQ(TrimASCIISpace(" \t\r\n\v\fkeep me \x0b"), "keep me");
  EXPECT_EQ(TrimASCIISpace("   "), "");
  EXPECT_EQ(TrimASCIISpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0") << "no-break spaces are not ASCII";
  // The rejected characters sit just outside the accepted ranges, to catch off-by-one bounds.
  struct {
    char c;
    int want;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (auto d : digits) EXPECT_EQ(HexDigitValue(d.c), d.want) << d.c;
}

TEST(Text, PercentEncodeKeepsOnlyWhatItIsTold) {
  EXPECT_EQ(PercentEncode("a b/c?d&é%", "-_.!~*'()"), "a%20b%2Fc%3Fd%26%C3%A9%25");
  EXPECT_EQ(PercentEncode("AZaz09-_.!~*'()", "-_.!~*'()"), "AZaz09-_.!~*'()");
  // The explicit length keeps the leading NUL, where a plain C string would end.
  EXPECT_EQ(PercentEncode(std::string("\0\xff", 2), ""), "%00%FF");
}

}  // namespace
}  // namespace qm
