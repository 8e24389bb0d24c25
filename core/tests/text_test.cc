// Tests of the page functions' text helpers.
#include "core/text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  room 1 \t\n", "room 1"},
      {"\v\f\r room", "room"},
      {"\xc2\xa0room\xc2\x85", "room"},                                  // U+00A0, U+0085
      {"\xe3\x80\x80\xe2\x80\x8aroom\xe2\x80\xa8\xe2\x81\x9f", "room"},  // U+3000, U+200A / U+2028, U+205F
      {"\xe1\x9a\x80r\xe2\x80\xafoom\xe2\x80\xaf", "r\xe2\x80\xafoom"},  // inner spaces stay
      {"\xef\xbb\xbfroom", "\xef\xbb\xbfroom"},                          // U+FEFF is not white space
      {"\xe2\x80\x8broom", "\xe2\x80\x8broom"},                          // nor U+200B
      {" \t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, DecodeHex) {
  auto bytes = [](std::initializer_list<uint8_t> b) { return Botan::secure_vector<uint8_t>(b); };
  EXPECT_EQ(DecodeHex("00fFa9"), bytes({0x00, 0xff, 0xa9}));
  EXPECT_EQ(DecodeHex(""), bytes({}));
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00", "zz"}) {
    EXPECT_EQ(DecodeHex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace core
