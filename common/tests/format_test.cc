// Quoting and hex formatting must match the product's message texts byte for byte.
#include "common/format.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"alice", R"("alice")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                  // invalid UTF-8 byte
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable UTF-8 kept
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},        // em dash kept
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Hex, NumbersAndBytes) {
  EXPECT_EQ(HexNumber(0), "0x0");
  EXPECT_EQ(HexNumber(0x81), "0x81");
  EXPECT_EQ(HexNumber(0xdeadbeef), "0xdeadbeef");
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(b), "000fa0ff");
}

}  // namespace
}  // namespace qm
