// Tests of the comment stripper the assembler runs over the page's own modules.
#include "tools/js_comments.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

TEST(StripJsComments, DropsCommentsAndKeepsCodeAsWritten) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"whole-line comments go with their lines", "// file\nconst a = 1;\n  // why\n  f(a);\n",
            "const a = 1;\n  f(a);\n"},
           {"doc comments go with their lines",
            "/**\n * Why.\n * @param {string} s\n */\nfunction f(s) {\n  /* no timeline */\n  return s;\n}\n",
            "function f(s) {\n  return s;\n}\n"},
           {"a comment after code takes its blanks along", "x = 1; // one\ny = 2;  /* two */\n", "x = 1;\ny = 2;\n"},
           {"a comment before code on its line keeps the indentation", "  /** @type {number} */ let n = 0;\n",
            "  let n = 0;\n"},
           {"between code: a space, or a line break where it spans lines (it may end a statement)",
            "a/**/b; f(x /* y */, z);\nreturn /*\n*/ v;\n", "a b; f(x , z);\nreturn\nv;\n"},
           {"a comment at the very end, no line break", "x();\n// end", "x();\n"},
           {"quotes hold no comments",
            "s = '// no' + \"/* no */\" + 'it\\'s // still';\nu = 'https://example.org/*x*/'; // yes\n",
            "s = '// no' + \"/* no */\" + 'it\\'s // still';\nu = 'https://example.org/*x*/';\n"},
           {"a scheme joined from parts", "url = scheme + '//' + host; // relay\n", "url = scheme + '//' + host;\n"},
           {"regular expressions hold no comments",
            "if (!/^[a-z]+:\\/\\//i.test(t)) r = t.replace(/\\/*$/, ''); // trim\n",
            "if (!/^[a-z]+:\\/\\//i.test(t)) r = t.replace(/\\/*$/, '');\n"},
           {"a slash in a character class does not end the expression", "m = /[/]\\/*/g; // c\n", "m = /[/]\\/*/g;\n"},
           {"a regular expression after a keyword", "return /\\/\\//.test(u); // c\n", "return /\\/\\//.test(u);\n"},
           {"division is not a regular expression", "h = (a) / 2 / b; // half\nw = n / 2; /* c */\n",
            "h = (a) / 2 / b;\nw = n / 2;\n"},
           {"templates, their placeholders and the code in them",
            "t = `a // b ${/* c */ x + `/* d ${y} */`} e`; // f\ng = `${{ k: 1 }.k}`; // h\n",
            "t = `a // b ${ x + `/* d ${y} */`} e`;\ng = `${{ k: 1 }.k}`;\n"},
           {"licence comments stay", "/*! (c) them */\n// @license MIT\nx();\n",
            "/*! (c) them */\n// @license MIT\nx();\n"},
           {"a script without comments is unchanged", "a = b / c;\n\n\nd = 'e';\n", "a = b / c;\n\n\nd = 'e';\n"},
           {"CRLF lines", "// c\r\nx(); // d\r\ny();\r\n", "x();\r\ny();\r\n"},
       }) {
    auto got = StripJsComments(c.in);
    // Checked before the result is dereferenced; a refused input ends the whole test, while a
    // wrong output below lets the remaining cases run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(StripJsComments, RefusesWhatItCannotRead) {
  struct Case {
    std::string in, error;
  };
  for (const auto& c : std::vector<Case>{
           {"x();\n/* never closed\n", "comment left open on line 2"},
           {"s = 'no end;\n// c\n", "string left open on line 1"},
           {"s = \"no end", "string left open on line 1"},
           {"t = `\n\nno end", "template literal left open on line 1"},
           {"t = `${a}\n${ b", "template literal left open on line 1"},
           {"x = 1;\nr = /no end\n", "regular expression left open on line 2"},
       }) {
    auto got = StripJsComments(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    // The whole message is compared, so a change of wording in the stripper has to be made in this
    // table too.
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace qm::tools
