// Tests of the asset-tree assembler: placeholders, the completed tree and the written folder.
#include "tools/assemble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tools/bundle.h"

namespace qm::tools {
namespace {

namespace fs = std::filesystem;

// Checks the asset pipeline at three levels, from a single placeholder up to a folder on disk.
// FillPlaceholders gets a hand-made lookup, CompleteTree gets the in-memory tree from
// sourceTree(), and the AssembleDirs fixture spreads that same tree over real input folders for
// Assemble. An edit to sourceTree() therefore reaches the tests of both later levels, the expected
// list of written files included. Expected digests come from the bundle builder's own hash
// helpers, so these tests show which bytes are hashed and where the result lands, not that the
// hashing is right.
std::vector<uint8_t> vec(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(FillPlaceholders, ReplacesEachKindAndLeavesOtherAtSigns) {
  // The two large files sit on either side of a rounding edge: with 1 MB as 1,000,000 bytes,
  // 5,849,999 must print as 5.8 and 5,850,000 as 5.9. Formatting 5.85 with "%.1f" would give 5.8,
  // because the nearest double lies just below it, so the half has to be rounded up some other
  // way.
  FileTree assets = {{"a.js", vec("abc")},
                     {"fonts/f.woff2", vec("")},
                     {"big", std::vector<uint8_t>(5'849'999)},
                     {"edge", std::vector<uint8_t>(5'850'000)}};
  // Hands out pointers into assets, which stay good because the map is not changed after this. An
  // unknown path is an error, which FillPlaceholders has to pass on.
  AssetLookup lookup = [&](const std::string& p) -> qm::Result<const std::vector<uint8_t>*> {
    auto it = assets.find(p);
    if (it == assets.end()) return qm::Error::New("unknown asset " + p);
    return &it->second;
  };
  struct Case {
    std::string in, want;
  };
  const std::string abc384 = Sha384Integrity(Bytes("abc"));
  const std::string abc256 = Sha256Hex(Bytes("abc"));
  // An "@" starts a placeholder only with a known kind and a colon after it, so the mail address,
  // "@media" and "@SHA1:" come back unchanged. The empty font file is still a valid asset and gets
  // the digest of zero bytes.
  for (const auto& c : std::vector<Case>{
           {"integrity=\"@INTEGRITY:a.js@\"", "integrity=\"" + abc384 + "\""},
           {"@SHA256:a.js@|@SHA256-12:a.js@…", abc256 + "|" + abc256.substr(0, 12) + "…"},
           {"@INTEGRITY:fonts/f.woff2@", Sha384Integrity(Bytes(""))},
           {"@SIZE-MB:a.js@ @SIZE-MB:big@ @SIZE-MB:edge@", "0.0 MB 5.8 MB 5.9 MB"},
           {"(\n@INCLUDE:a.js@\n)", "(\nabc\n)"},
           {"mail me@example.org, @media, @@, @SHA1:a.js@", "mail me@example.org, @media, @@, @SHA1:a.js@"},
           {"", ""},
       }) {
    auto got = FillPlaceholders(c.in, lookup);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Once a known kind and its colon are read, anything malformed is an error and not plain text:
  // in turn an unknown asset, a missing closing "@", an empty path, a space in the path, and an
  // include of an unknown file.
  for (const char* bad : {"@INTEGRITY:b.js@", "@INTEGRITY:a.js", "@INTEGRITY:@", "@SHA256:a js@", "@INCLUDE:b.js@"}) {
    EXPECT_FALSE(FillPlaceholders(bad, lookup).ok()) << bad;
  }
  // Only what is included is reported as included.
  std::set<std::string> included;
  // a.js is included twice but reported once, since the result is a set; big is only hashed and
  // must not appear.
  ASSERT_TRUE(FillPlaceholders("@INTEGRITY:big@ @INCLUDE:a.js@ @INCLUDE:a.js@", lookup, &included).ok());
  EXPECT_EQ(included, (std::set<std::string>{"a.js"}));
}

// The smallest source tree the bundle can be built from, with placeholders.
FileTree sourceTree() {
  // Holds each element BuildBundle insists on: one title, policy, wasm-integrity tag, favicon,
  // style sheet and mark, with glue.js as the first script. Dropping one makes the CompleteTree
  // tests fail inside the bundle step.
  const char* page =
      "<!doctype html>\n<html>\n<head>\n"
      "  <title>Quillmar — post-quantum messenger</title>\n"
      "  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\">\n"
      "  <meta name=\"wasm-integrity\" content=\"@INTEGRITY:main.wasm@\">\n"
      "  <link rel=\"icon\" href=\"quillmar_logo.png\">\n"
      "  <link rel=\"stylesheet\" href=\"style.css\" integrity=\"@INTEGRITY:style.css@\">\n"
      "</head>\n<body>\n"
      "  <img src=\"quillmar_mark.png\" alt=\"\">\n"
      "  <script src=\"glue.js\" integrity=\"@INTEGRITY:glue.js@\"></script>\n"
      "  <script src=\"app.js\" integrity=\"@INTEGRITY:app.js@\"></script>\n"
      "</body>\n</html>\n";
  // main.wasm needs its explicit length of 8, because the literal starts with a NUL and would
  // otherwise become an empty string. index.html names the digest of quillmar.html, a file absent
  // here, so it can be filled only after the bundle is built.
  return {
      {"app.html", vec(page)},
      {"app.js", vec("boot();\n")},
      {"glue.js", vec("var Module;\n")},
      {"style.css", vec("body{}\n")},
      {"main.wasm", vec(std::string("\0asm\1\0\0\0", 8))},
      {"quillmar_logo.png", vec("L")},
      {"quillmar_mark.png", vec("M")},
      {"landing.css", vec("html{}\n")},
      {"index.html", vec("<link href=\"landing.css\" integrity=\"@INTEGRITY:landing.css@\">"
                         "<a title=\"@SHA256:quillmar.html@\">@SHA256-12:quillmar.html@…</a>")},
  };
}

TEST(CompleteTree, FillsPagesAndAddsTheBundleAndItsChecksum) {
  auto tree = CompleteTree(sourceTree());
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  const FileTree& t = *tree;
  const std::string bundle = str(t.at("quillmar.html"));
  const std::string digest = Sha256Hex(t.at("quillmar.html"));
  EXPECT_EQ(str(t.at("quillmar.html.sha256")), digest + "  quillmar.html\n");
  // The page must carry the digest of the finished bundle, in full in the title and cut to 12
  // digits in the text.
  EXPECT_EQ(str(t.at("index.html")), "<link href=\"landing.css\" integrity=\"" + Sha384Integrity(Bytes("html{}\n")) +
                                         "\"><a title=\"" + digest + "\">" + digest.substr(0, 12) + "…</a>");
  const std::string app = str(t.at("app.html"));
  EXPECT_EQ(app.find("@INTEGRITY"), std::string::npos);
  EXPECT_NE(app.find("integrity=\"" + Sha384Integrity(Bytes("boot();\n")) + "\""), std::string::npos);
  EXPECT_NE(app.find("content=\"" + Sha384Integrity(t.at("main.wasm")) + "\""), std::string::npos);
  EXPECT_NE(bundle.find("window.KORVEX_WASM_B64=\"AGFzbQEAAAA=\";"), std::string::npos);
  // No file here is included into another, so none is dropped; the two extra entries are the
  // bundle and its checksum file.
  EXPECT_EQ(t.size(), sourceTree().size() + 2);
}

TEST(CompleteTree, AssemblesTheScriptFromItsModulesAndServesOnlyTheResult) {
  FileTree src = sourceTree();
  // No line break stands between the first two includes because v.js ends with its own. a.js and
  // b.js end without one, so the template supplies it.
  src["app.js"] = vec("(function () {\n@INCLUDE:vendor/v.js@@INCLUDE:app/a.js@\n@INCLUDE:app/b.js@\n}());\n");
  src["vendor/v.js"] = vec("/* v, its licence */\nv();\n");
  src["app/a.js"] = vec("/** Why a. */\nconst a = 1; // one");
  // A placeholder inside an included module is filled too, here within a string literal, which
  // comment stripping copies as it stands.
  src["app/b.js"] = vec("// Pinned to the style sheet.\nconst css = '@SHA256-12:style.css@';");
  auto tree = CompleteTree(src);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // The page's own modules lose their comments; a vendored one is included as published.
  const std::string want = "(function () {\n/* v, its licence */\nv();\nconst a = 1;\nconst css = '" +
                           Sha256Hex(Bytes("body{}\n")).substr(0, 12) + "';\n}());\n";
  EXPECT_EQ(str(tree->at("app.js")), want);
  // A file that was included leaves the tree, so its text is reachable only through app.js.
  EXPECT_EQ(tree->count("app/a.js") + tree->count("app/b.js") + tree->count("vendor/v.js"), 0U);
  // The page pins and the bundle inlines the assembled script.
  EXPECT_NE(str(tree->at("app.html")).find(Sha384Integrity(Bytes(want))), std::string::npos);
  EXPECT_NE(str(tree->at("quillmar.html")).find("<script>" + want + "</script>"), std::string::npos);
}

TEST(CompleteTree, ReportsMissingInputsAndCycles) {
  FileTree noWasm = sourceTree();
  noWasm.erase("main.wasm");
  auto r = CompleteTree(noWasm);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("\"main.wasm\""), std::string::npos) << r.error().Message();

  // No page refers to a.js or b.js, yet their cycle must still be found: neither digest can be
  // known before the other file is complete.
  FileTree cycle = sourceTree();
  cycle["a.js"] = vec("@INTEGRITY:b.js@");
  cycle["b.js"] = vec("@INTEGRITY:a.js@");
  r = CompleteTree(cycle);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("cycle"), std::string::npos) << r.error().Message();

  // Both names are outputs of CompleteTree, so an input that already has one is refused instead of
  // being overwritten.
  for (const char* generated : {"quillmar.html", "quillmar.html.sha256"}) {
    FileTree stale = sourceTree();
    stale[generated] = vec("old");
    r = CompleteTree(stale);
    ASSERT_FALSE(r.ok()) << generated;
    EXPECT_NE(r.error().Message().find("generated"), std::string::npos) << r.error().Message();
  }

  FileTree selfInclude = sourceTree();
  selfInclude["app.js"] = vec("@INCLUDE:app.js@");
  EXPECT_FALSE(CompleteTree(selfInclude).ok());

  FileTree openComment = sourceTree();
  openComment["app.js"] = vec("@INCLUDE:app/a.js@");
  openComment["app/a.js"] = vec("a();\n/* never closed");
  r = CompleteTree(openComment);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("app/a.js: comment left open on line 2"), std::string::npos)
      << r.error().Message();

  // The bundle contains app.js, so its digest would have to contain itself. Standing in a comment
  // does not exempt the placeholder.
  FileTree selfBundle = sourceTree();
  selfBundle["app.js"] = vec("// @SHA256:quillmar.html@\n");
  EXPECT_FALSE(CompleteTree(selfBundle).ok());
}

// Builds a complete set of input folders under a temporary root for each test and removes it
// afterwards. The output folder is named in opts_ but not created, so a first Assemble also has to
// cope with its absence.
class AssembleDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("qm-assemble-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const auto& [p, data] : sourceTree()) {
      // The module belongs in wasm/ and is written there below; glue.js is sent there by the next
      // line.
      if (p == "main.wasm") continue;
      put(p == "glue.js" ? "wasm/glue.js" : "src/" + p, str(data));
    }
    put("wasm/main.wasm", std::string("\0asm\1\0\0\0", 8));
    put("src/icons/x.svg", "<svg/>");
    // Each font's text names its target path, not its source path, so a mix-up between two entries
    // shows in the output.
    for (const auto& f : FontFiles()) put("fonts/" + f.from, "font " + f.to);
    for (const auto& f : VendorFiles()) put("fonts/" + f.from, "// vendor " + f.to + "\n");
    // Must come after the loop, since put() replaces the app.js that sourceTree() supplied.
    put("src/app.js", "@INCLUDE:vendor/qrcode-generator.js@boot();\n");
    // The placeholder names an asset that does not exist, so filling documents by mistake would
    // fail the run.
    for (const auto& f : DocFiles()) put("docs/" + f.from, "# " + f.from + "\n@INTEGRITY:none@\n");
    opts_ = {root_ / "src", root_ / "wasm", root_ / "fonts", root_ / "docs", root_ / "out"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, closed at the end of the statement, so the data is on disk before
  // Assemble reads it. An existing file is truncated.
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // Maps each regular file's path, with forward slashes on every platform, to its bytes. Empty
  // folders leave no trace in the result.
  static std::map<std::string, std::string> read(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      files[fs::relative(e.path(), dir).generic_string()] =
          std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return files;
  }

  fs::path root_;
  AssembleOptions opts_;
};

TEST_F(AssembleDirs, WritesTheWholeTreeReproducibly) {
  // Assemble returns an error that tests true on failure, so ASSERT_FALSE means the run succeeded.
  ASSERT_FALSE(Assemble(opts_)) << "first run";
  auto first = read(opts_.out);
  std::vector<std::string> names;
  for (const auto& [p, _] : first) names.push_back(p);
  // The list must stay in the map's byte order, where capitals sort before small letters:
  // fonts/ARCHIVO-OFL.txt comes before fonts/archivo-latin-var.woff2.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "app.html", "app.js", "docs/CHAT-CONTROL.md", "docs/DESIGN.md", "docs/PROTOCOL.md",
                       "docs/ROADMAP.md", "docs/SECURITY-ANALYSIS.md", "fonts/ARCHIVO-OFL.txt",
                       "fonts/IBM-PLEX-MONO-OFL.txt", "fonts/archivo-latin-var.woff2",
                       "fonts/ibm-plex-mono-latin-400.woff2", "fonts/ibm-plex-mono-latin-500.woff2",
                       "fonts/ibm-plex-mono-latin-600.woff2", "glue.js", "icons/x.svg", "index.html",
                       "landing.css", "main.wasm", "quillmar.html", "quillmar.html.sha256", "quillmar_logo.png",
                       "quillmar_mark.png", "style.css"}));
  // The third-party script is in app.js and not served on its own.
  EXPECT_EQ(first["app.js"], "// vendor vendor/qrcode-generator.js\nboot();\n");
  // Documents are copied as written, placeholders and all.
  EXPECT_EQ(first["docs/DESIGN.md"], "# DESIGN.md\n@INTEGRITY:none@\n");
  EXPECT_EQ(first["fonts/ARCHIVO-OFL.txt"], "font fonts/ARCHIVO-OFL.txt");

  // A stale file in the output does not survive, and a second run gives the same bytes.
  std::ofstream(opts_.out / "stale.txt") << "x";
  ASSERT_FALSE(Assemble(opts_)) << "second run";
  EXPECT_EQ(read(opts_.out), first);
}

TEST_F(AssembleDirs, FailureLeavesThePreviousTreeInPlace) {
  ASSERT_FALSE(Assemble(opts_));
  auto before = read(opts_.out);
  // Removes one input after a good run, so the second run fails with a complete earlier tree to
  // protect. The index must keep matching the name expected in the message.
  fs::remove(root_ / "fonts" / FontFiles()[2].from);
  qm::Error err = Assemble(opts_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ibm-plex-mono-latin-500"), std::string::npos) << err.Message();
  // Paths and bytes must equal the first run's, so a failed run may neither empty the output nor
  // leave it half replaced.
  EXPECT_EQ(read(opts_.out), before);

  opts_.src = root_ / "nowhere";
  EXPECT_TRUE(Assemble(opts_));
}

}  // namespace
}  // namespace qm::tools
