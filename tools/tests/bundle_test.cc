// Tests of the offline bundle builder: digests, the checksum line and the page rewrite.
#include "tools/bundle.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

// Pins the bundle builder from its digest helpers up to the whole rewritten page. The helpers are
// checked first against fixed strings, because the later tests use HashSource and BundlePolicy to
// compute what they expect. The BuildBundle tests all start from inputs(), which wraps kPage, and
// either compare the output or make one small edit that must be refused. Those edits search kPage
// for exact text, so a change to the page has to be carried into the search strings and the
// expected output.
TEST(BundleDigests, KnownAnswers) {
  // RFC 4648 section 10 and FIPS 180-4 example values.
  EXPECT_EQ(Base64(Bytes("")), "");
  // Two bytes fill three characters and one pad; the next case is a multiple of three and has
  // none.
  EXPECT_EQ(Base64(Bytes("fo")), "Zm8=");
  EXPECT_EQ(Base64(Bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Sha256Hex(Bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A SHA-384 digest is 48 bytes, a multiple of three, so its Base64 form is 64 characters without
  // padding.
  EXPECT_EQ(Sha384Integrity(Bytes("abc")), "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn");
  // The same value in the single quotes that a Content-Security-Policy hash source requires.
  EXPECT_EQ(HashSource("abc"), "'sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn'");
  std::string line = ChecksumLine(Bytes("abc"), "quillmar.html");
  EXPECT_EQ(line, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  quillmar.html\n");
  // 64 hex digits, two spaces, 13 characters of file name and the line break make 80.
  EXPECT_EQ(line.size(), 80u);
}

TEST(BundlePolicy, DirectivesInOrder) {
  // The whole string is compared, so script hashes must keep the order they were given in, even
  // though a browser would accept them in any order. 'wasm-unsafe-eval' lets the page compile its
  // WebAssembly while eval of script text stays blocked.
  EXPECT_EQ(BundlePolicy({"a", "b", "c"}, "s"),
            "default-src 'none'; script-src " + HashSource("a") + " " + HashSource("b") + " " + HashSource("c") +
                " 'wasm-unsafe-eval'; style-src " + HashSource("s") +
                "; img-src data:; connect-src ws: wss:; base-uri 'none'; form-action 'none'");
}

// A page shaped like the messenger page: every element the bundle rewrites,
// both hosted-only blocks, and text around them that must survive unchanged.
const char* const kPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <title>Quillmar — post-quantum messenger</title>\n"
    "  <!-- Second line behind the relay's policy header. -->\n"
    "  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\">\n"
    "  <!-- The module's integrity value. -->\n"
    "  <meta name=\"wasm-integrity\" content=\"sha384-W\">\n"
    "  <link rel=\"icon\" type=\"image/png\" href=\"quillmar_logo.png\">\n"
    "  <!-- hosted-only -->\n"
    "  <link rel=\"manifest\" href=\"manifest.webmanifest\">\n"
    "  <link rel=\"apple-touch-icon\" href=\"apple-touch-icon.png\">\n"
    "  <!-- /hosted-only -->\n"
    "  <link rel=\"stylesheet\" href=\"style.css\" integrity=\"sha384-S\" crossorigin=\"anonymous\">\n"
    "</head>\n"
    "<body>\n"
    "  <header><img class=\"mark\" src=\"quillmar_mark.png\" alt=\"\"></header>\n"
    "  <footer>\n"
    "    <!-- hosted-only -->\n"
    "    <p><a href=\"./\">← quillmar</a> · <a href=\"quillmar.html\" download>offline</a></p>\n"
    "    <!-- /hosted-only -->\n"
    "    <p>Research artifact.</p>\n"
    "  </footer>\n"
    "  <script src=\"glue.js\" integrity=\"sha384-G\" crossorigin=\"anonymous\"></script>\n"
    "  <script src=\"app.js\" integrity=\"sha384-A\" crossorigin=\"anonymous\"></script>\n"
    "</body>\n"
    "</html>\n";

// Values are picked so that the encoded forms tell things apart. The module's last three bytes, 00
// 00 ff, encode to "AAD/", which brings a "/" into the Base64 text, and the two images differ only
// in their final byte, giving iVBORwE= and iVBORwI=, so swapped images would show.
BundleInputs inputs() {
  BundleInputs in;
  in.appHtml = kPage;
  in.styleCss = "body { color: #14120e; }\n";
  in.scripts = {{"glue.js", "var Module = {};\n"}, {"app.js", "'use strict';\nboot();\n"}};
  in.mainWasm = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0xff};
  in.logoPng = {0x89, 'P', 'N', 'G', 1};
  in.markPng = {0x89, 'P', 'N', 'G', 2};
  return in;
}

TEST(BuildBundle, AppliesExactlyTheEightDifferences) {
  BundleInputs in = inputs();
  auto got = BuildBundle(in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string b64 = "window.KORVEX_WASM_B64=\"AGFzbQEAAAD/\";";
  // The generated module script is hashed between glue.js and app.js, the place it takes in the
  // page.
  std::string policy = BundlePolicy({in.scripts["glue.js"], b64, in.scripts["app.js"]}, in.styleCss);
  // Spelled out in full so that any stray change to the surrounding text shows. Hosted-only blocks
  // go together with their indentation and line breaks, and the wasm-integrity tag takes the
  // comment above it along. The line break before each closing style or script tag belongs to the
  // inlined text, so it is part of what the policy hashes.
  std::string want =
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <title>Quillmar — offline app</title>\n"
      "  " + std::string(kBundlePolicyComment) + "\n"
      "  <meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n"
      "  <link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,iVBORwE=\">\n"
      "  <style>body { color: #14120e; }\n</style>\n"
      "</head>\n"
      "<body>\n"
      "  <header><img class=\"mark\" src=\"data:image/png;base64,iVBORwI=\" alt=\"\"></header>\n"
      "  <footer>\n"
      "    <p>Research artifact.</p>\n"
      "  </footer>\n"
      "  <script>var Module = {};\n</script>\n"
      "  <script>" + b64 + "</script>\n"
      "  <script>'use strict';\nboot();\n</script>\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(*got, want);
}

TEST(BuildBundle, RefusesPagesItCannotRewriteFaithfully) {
  struct Case {
    const char* name;
    std::string from;  // replaced once in the page...
    std::string to;    // ...by this
    std::string script;  // or, when set, app.js gets this text
  };
  // Each entry breaks one condition of the rewrite. The last two leave the page alone and change
  // app.js: inlined text holding "</SCRIPT>" would end its element early, in whatever letter case,
  // and "<!--" changes how an HTML parser reads the rest of a script.
  const std::vector<Case> cases = {
      {"no title", "<title>Quillmar — post-quantum messenger</title>", "", ""},
      {"two favicons", "<link rel=\"icon\"", "<link rel=\"icon\" href=\"quillmar_logo.png\"><link rel=\"icon\"", ""},
      {"favicon elsewhere", "href=\"quillmar_logo.png\"", "href=\"other.png\"", ""},
      {"no page policy", "http-equiv=\"Content-Security-Policy\"", "name=\"x\"", ""},
      {"no wasm-integrity", "name=\"wasm-integrity\"", "name=\"x\"", ""},
      {"other style sheet", "href=\"style.css\"", "href=\"other.css\"", ""},
      {"no mark", "src=\"quillmar_mark.png\"", "src=\"x.png\"", ""},
      {"inline script", "</footer>", "</footer><script>alert(1)</script>", ""},
      {"glue not first", "<script src=\"glue.js\"", "<script src=\"app.js\"></script><script src=\"glue.js\"", ""},
      {"unknown script", "src=\"app.js\"", "src=\"missing.js\"", ""},
      {"open hosted-only", "    <!-- /hosted-only -->\n    <p>Research", "    <p>Research", ""},
      {"stray end marker", "<p>Research", "<!-- /hosted-only --><p>Research", ""},
      {"script closes early", "", "", "x = '</SCRIPT>';"},
      {"script opens a comment", "", "", "x = '<!--';"},
  };
  for (const auto& c : cases) {
    BundleInputs in = inputs();
    // An empty from means the page stays as it is; find("") would otherwise match at position 0.
    if (!c.from.empty()) {
      size_t at = in.appHtml.find(c.from);
      // Stops a case from passing or failing for the wrong reason once its search text no longer
      // occurs in kPage.
      ASSERT_NE(at, std::string::npos) << c.name;
      in.appHtml.replace(at, c.from.size(), c.to);
    }
    if (!c.script.empty()) in.scripts["app.js"] = c.script;
    EXPECT_FALSE(BuildBundle(in).ok()) << c.name;
  }
  BundleInputs in = inputs();
  // The style sheet is inlined as well, so it falls under the same rule as the scripts, even
  // inside a CSS string.
  in.styleCss = "a::after { content: '</style>'; }";
  EXPECT_FALSE(BuildBundle(in).ok()) << "style closes early";
}

// quillmar-assemble prints the refusal as it is: it names what is wrong.
TEST(BuildBundle, RefusalsNameWhatIsWrong) {
  // Each error is compared in full, prefix and count included, so rewording a message means
  // changing it here too. The nested case turns the head's end marker into a second start marker,
  // which is met while the first block is still open.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"<title>Quillmar — post-quantum messenger</title>", "", "bundle: app.html must have exactly one <title>, found 0"},
      {"<link rel=\"icon\"", "<link rel=\"icon\" href=\"quillmar_logo.png\"><link rel=\"icon\"",
       "bundle: app.html must have exactly one favicon link, found 2"},
      {"src=\"app.js\"", "src=\"missing.js\"", "bundle: no text for script \"missing.js\""},
      {"  <!-- /hosted-only -->\n  <link rel=\"stylesheet\"", "  <!-- hosted-only -->\n  <link rel=\"stylesheet\"",
       "bundle: nested hosted-only block"},
      {"  <meta name=\"wasm-integrity\" content=\"sha384-W\">\n", "",
       "bundle: app.html must have exactly one wasm-integrity meta tag, found 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    BundleInputs in = inputs();
    size_t at = in.appHtml.find(c.from);
    ASSERT_NE(at, std::string::npos);
    in.appHtml.replace(at, c.from.size(), c.to);
    auto got = BuildBundle(in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // What a hosted-only block holds is not counted: a second favicon there is no second favicon.
  BundleInputs in = inputs();
  // The first match lies inside the head's hosted-only block, so the added icon is removed with
  // it. Its href is not the logo either, and that must not matter.
  std::string manifest = "  <link rel=\"manifest\"";
  in.appHtml.insert(in.appHtml.find(manifest), "  <link rel=\"icon\" href=\"other.png\">\n");
  EXPECT_TRUE(BuildBundle(in).ok());
}

TEST(BuildBundle, ExtraPageScriptIsInlinedAndPinnedInDocumentOrder) {
  BundleInputs in = inputs();
  // Puts the new script between glue.js and app.js, and without an integrity attribute, which the
  // bundle does not demand.
  size_t at = in.appHtml.find("  <script src=\"app.js\"");
  in.appHtml.insert(at, "  <script src=\"vault.js\"></script>\n");
  in.scripts["vault.js"] = "const vault = 1;\n";
  auto got = BuildBundle(in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string b64 = "window.KORVEX_WASM_B64=\"AGFzbQEAAAD/\";";
  // The module script stays directly behind glue.js, so vault.js comes third, not second.
  std::string policy =
      BundlePolicy({in.scripts["glue.js"], b64, in.scripts["vault.js"], in.scripts["app.js"]}, in.styleCss);
  EXPECT_NE(got->find(policy), std::string::npos);
  EXPECT_LT(got->find("const vault"), got->find("boot();"));
}

}  // namespace
}  // namespace qm::tools
