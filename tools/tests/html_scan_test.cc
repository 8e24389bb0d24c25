// Tests of the build tools' HTML tokenizer.
#include "tools/html_scan.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

TEST(HtmlScan, TagsAttributesCommentsAndRawText) {
  // Only five tokens come out: comment, link, script, title, img. The doctype, the link inside the
  // comment and the img inside the script's string yield none.
  std::string html =
      "<!doctype html><!-- a <link> in a comment -->\n"
      "<LINK Rel='Icon stylesheet' href=x.png data-x=unquoted hidden>"
      "<script src=\"a.js\">if (a < b) { '<img src=no>' }</script>"
      "<title>T &lt; </title ><img src=\"m.png\"/>";
  auto r = ScanHtml(html);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& t = *r;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].kind, HtmlToken::Kind::Comment);
  EXPECT_EQ(t[0].comment, " a <link> in a comment ");
  EXPECT_EQ(t[1].name, "link");
  // Whole words match whatever their case: Icon is found as icon, but ico is not.
  EXPECT_TRUE(t[1].HasToken("rel", "icon"));
  EXPECT_TRUE(t[1].HasToken("rel", "STYLESHEET"));
  EXPECT_FALSE(t[1].HasToken("rel", "ico"));
  EXPECT_EQ(t[1].Attr("data-x")->value, "unquoted");
  ASSERT_NE(t[1].Attr("hidden"), nullptr);
  // valueBegin counts from the start of the scanned input, not of the tag.
  EXPECT_EQ(html.substr(t[1].Attr("href")->valueBegin, 5), "x.png");
  EXPECT_EQ(t[2].name, "script");
  EXPECT_EQ(html.substr(t[2].contentBegin, t[2].contentEnd - t[2].contentBegin), "if (a < b) { '<img src=no>' }");
  EXPECT_EQ(html.substr(t[2].end - 9, 9), "</script>");
  EXPECT_EQ(t[3].name, "title");
  // The closing tag with its blank is 9 characters long, so end lies just past it and the img
  // follows.
  EXPECT_EQ(html.substr(t[3].end - 9), "</title ><img src=\"m.png\"/>");
  EXPECT_EQ(t[4].name, "img");
  EXPECT_EQ(t[4].Attr("src")->value, "m.png");
  EXPECT_EQ(t[4].end, html.size());
}

TEST(HtmlScan, RefusesUnterminatedConstructs) {
  // Each input runs out inside an open construct: comment, quoted value, script text, tag.
  for (const char* bad : {"<!-- open", "<link href=\"x>", "<script>never closed", "<meta name=x"}) {
    EXPECT_FALSE(ScanHtml(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qm::tools
