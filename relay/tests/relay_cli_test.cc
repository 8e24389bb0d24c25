// The quillmar-relay executable from outside: options, PORT, start-up lines
// and exit statuses.
#include "relay/embedded.h"
#include "relay/tests/relay_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "quillmar_version.h"

namespace relay::testing {
namespace {

const std::string kBinary = QM_RELAY_BINARY;

// What the executable serves by default: its own tree, or the fallback
// directory when it was built before the assets were assembled.
std::string DefaultLabel() { return kHaveEmbeddedTree ? "embedded assets" : "./web/static"; }
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The text of a log line after its date-and-time prefix; fails the test when
// the prefix is missing.
std::string logText(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kLogPrefix)) << line;
  return m.empty() ? line : line.substr(m.length(0));
}

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  EnvChanges env;
  int exitStatus;
  std::vector<std::string> mustContain;  // in standard error
  std::vector<std::string> mustNotContain;
};

// Every case ends on its own: help, a bad command line, or a listen address
// that cannot be used (none of them listens anywhere).
TEST(RelayCli, OptionsEnvironmentAndExitStatus) {
  const std::vector<CliCase> cases = {
      {"help", {"-h"}, {}, 0, {"Usage of ", "  -addr string\n    \tlisten address (default \":8080\")\n",
        "  -dir string\n    \tdirectory of static web assets (default: assets embedded at build time if present, else ./web/static)\n"},
       {"relay listening"}},
      {"long help", {"-help"}, {}, 0, {"Usage of "}, {}},
      {"help with two dashes", {"--help"}, {}, 0, {"Usage of "}, {}},
      {"PORT moves the default", {"-h"}, {{"PORT", "9000"}}, 0, {"(default \":9000\")"}, {}},
      {"empty PORT is unset", {"-h"}, {{"PORT", ""}}, 0, {"(default \":8080\")"}, {}},
      {"unknown option", {"-bogus"}, {}, 2, {"flag provided but not defined: -bogus\nUsage of "}, {"relay listening"}},
      {"unknown option with two dashes", {"--bogus=1"}, {}, 2, {"flag provided but not defined: -bogus\n"}, {}},
      {"missing value", {"-addr"}, {}, 2, {"flag needs an argument: -addr\nUsage of "}, {}},
      {"bad syntax", {"---addr=x"}, {}, 2, {"bad flag syntax: ---addr=x\n"}, {}},
      {"address without a colon", {"-addr", "9000"}, {}, 1,
       {"relay listening on 9000, serving ", "open http://localhost:9000 in two browsers and join the same room\n",
        "listen tcp: address 9000: missing port in address\n"}, {}},
      {"value after equals, two dashes", {"--addr=9000"}, {}, 1, {"relay listening on 9000,"}, {}},
      {"parsing stops at a positional argument", {"-addr", "9000", "extra", "-bogus"}, {}, 1,
       {"relay listening on 9000,"}, {"flag provided but not defined"}},
      {"-- ends the options", {"-addr=9000", "--", "-bogus"}, {}, 1, {"relay listening on 9000,"}, {}},
      {"last occurrence wins", {"-addr", "1.2.3.4:1", "-addr", "9000"}, {}, 1, {"relay listening on 9000,"}, {}},
      {"dir label", {"-dir", "./site", "-addr", "9000"}, {}, 1, {"relay listening on 9000, serving ./site\n"}, {}},
      {"default asset source", {"-addr", "9000"}, {}, 1,
       {"relay listening on 9000, serving " + DefaultLabel() + "\n"}, {}},
      {"PORT is the default address", {}, {{"PORT", "notaport"}}, 1,
       {"relay listening on :notaport,", "open http://localhost:notaport in two", "listen tcp: lookup tcp/notaport: unknown port\n"}, {}},
      {"the option beats PORT", {"-addr", "[::1]:bad"}, {{"PORT", "9000"}}, 1,
       {"relay listening on [::1]:bad,", "open http://localhost:bad in two"}, {":9000"}},
      {"too many colons", {"-addr", "::1:80"}, {}, 1, {"too many colons in address"}, {}},
      {"help names -version", {"-h"}, {}, 0, {"  -version\n    \tprint the version and exit\n"}, {}},
      // -version is a switch, and prints before anything else happens.
      {"version", {"-version", "-bogus"}, {}, 0, {}, {"Usage of ", "relay listening"}},
      {"version with two dashes", {"--version"}, {}, 0, {}, {"Usage of ", "relay listening"}},
      {"version switched off", {"-version=false", "-addr", "9000"}, {}, 1, {"relay listening on 9000,"}, {}},
      {"version with a bad value", {"-version=maybe"}, {}, 2,
       {"invalid boolean value \"maybe\" for -version\nUsage of "}, {}},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess p(kBinary, c.args, c.env);
    EXPECT_EQ(p.Wait(), c.exitStatus) << p.Stderr();
    for (const auto& s : c.mustContain) EXPECT_NE(p.Stderr().find(s), std::string::npos) << s << "\n--\n" << p.Stderr();
    for (const auto& s : c.mustNotContain) EXPECT_EQ(p.Stderr().find(s), std::string::npos) << s;
    if (c.exitStatus == 1) {
      // Two start-up lines and the listener's error, each with the prefix.
      auto lines = p.Lines();
      ASSERT_EQ(lines.size(), 3u) << p.Stderr();
      for (const auto& l : lines) logText(l);
    }
  }
}

TEST(RelayCli, VersionGoesToStandardOutput) {
  FILE* out = ::popen((kBinary + " -version 2>/dev/null").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(text, std::string("quillmar-relay ") + QUILLMAR_VERSION + "\n");
}

TEST(RelayCli, StartsOnTheGivenAddressAndLogsTwoLines) {
  uint16_t port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  RelayProcess p(kBinary, {"-addr", addr, "-dir", "/nonexistent-asset-dir"}, {{"PORT", "1"}});
  ASSERT_TRUE(p.WaitForLines(2)) << p.Stderr();
  ASSERT_TRUE(p.WaitForPort(port));
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_EQ(logText(lines[0]), "relay listening on " + addr + ", serving /nonexistent-asset-dir");
  EXPECT_EQ(logText(lines[1]), "open http://localhost:" + std::to_string(port) +
                                   " in two browsers and join the same room");
  // A missing asset directory is not fatal: every asset is simply missing.
  auto r = Get(port, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(RelayCli, AddressInUseEndsWithStatusOne) {
  uint16_t port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  RelayProcess first(kBinary, {"-addr", addr, "-dir", "/nonexistent"});
  ASSERT_TRUE(first.WaitForPort(port));
  RelayProcess second(kBinary, {"-addr", addr, "-dir", "/nonexistent"});
  EXPECT_EQ(second.Wait(), 1);
  auto lines = second.Lines();
  ASSERT_EQ(lines.size(), 3u) << second.Stderr();
  EXPECT_EQ(logText(lines[2]), "listen tcp " + addr + ": bind: address already in use");
}

// In a build that carries the asset tree, its files have no modification
// time: no Last-Modified, and a conditional request is answered in full.
TEST(RelayCli, EmbeddedFilesCarryNoModificationTime) {
  if (!relay::kHaveEmbeddedTree) GTEST_SKIP() << "built without the tree";
  uint16_t port = FreePort();
  RelayProcess p(kBinary, {"-addr", "127.0.0.1:" + std::to_string(port)}, {}, "/");
  ASSERT_TRUE(p.WaitForLines(2)) << p.Stderr();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("serving embedded assets\n"), std::string::npos);
  for (const char* path : {"/", "/app", "/main.wasm", "/docs/"}) {
    SCOPED_TRACE(path);
    auto r = Get(port, path, "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 304);
    EXPECT_FALSE(r->Has("Last-Modified"));
    EXPECT_TRUE(r->Has("Content-Security-Policy"));
  }
}

// The built-in tree's files carry a strong entity tag taken from their
// contents, so a browser revalidates them (they are "no-cache") with a 304
// instead of downloading them again on every visit.
TEST(RelayCli, EmbeddedFilesAreRevalidatedByEntityTag) {
  if (!relay::kHaveEmbeddedTree) GTEST_SKIP() << "built without the tree";
  uint16_t port = FreePort();
  RelayProcess p(kBinary, {"-addr", "127.0.0.1:" + std::to_string(port)}, {}, "/");
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();

  auto wasm = Get(port, "/main.wasm");
  auto page = Get(port, "/app.html");
  ASSERT_TRUE(wasm && page);
  ASSERT_EQ(wasm->status, 200);
  const std::string tag = wasm->Get("ETag").value_or("");
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 33u) << tag;
  EXPECT_EQ(wasm->Get("Cache-Control").value_or(""), "no-cache");
  const std::string pageTag = page->Get("ETag").value_or("");
  EXPECT_FALSE(pageTag.empty());
  EXPECT_NE(pageTag, tag);
  // The same file under its alias has the same tag.
  auto alias = Get(port, "/app");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Get("ETag").value_or(""), pageTag);

  struct Case {
    std::string name, method, path, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"current tag", "GET", "/main.wasm", "If-None-Match: " + tag + "\r\n", 304},
      {"current tag, HEAD", "HEAD", "/main.wasm", "If-None-Match: " + tag + "\r\n", 304},
      {"weak form of the tag", "GET", "/main.wasm", "If-None-Match: W/" + tag + "\r\n", 304},
      {"tag among others", "GET", "/main.wasm", "If-None-Match: \"0\",  " + tag + " , \"1\"\r\n", 304},
      {"alias", "GET", "/app", "If-None-Match: " + pageTag + "\r\n", 304},
      {"another file's tag", "GET", "/main.wasm", "If-None-Match: " + pageTag + "\r\n", 200},
      {"tag without quotes", "GET", "/main.wasm", "If-None-Match: " + tag.substr(1, 32) + "\r\n", 200},
      {"if-match, current tag", "GET", "/main.wasm", "If-Match: " + tag + "\r\n", 200},
      {"if-match takes no weak tag", "GET", "/main.wasm", "If-Match: W/" + tag + "\r\n", 412},
      {"if-match, another tag", "GET", "/main.wasm", "If-Match: " + pageTag + "\r\n", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(port, c.method, c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->Has("Content-Security-Policy"));
    if (c.status == 304) {
      // The validator stays on the 304; the body and its type do not.
      EXPECT_EQ(r->Get("ETag").value_or(""), c.path == "/app" ? pageTag : tag);
      EXPECT_FALSE(r->Has("Content-Type"));
      EXPECT_FALSE(r->Has("Content-Length"));
      EXPECT_TRUE(r->body.empty());
    }
    if (c.status == 200) EXPECT_EQ(r->body, wasm->body);
  }
  // Errors carry no tag.
  auto missing = Get(port, "/missing.wasm", "If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->Has("ETag"));
}

}  // namespace
}  // namespace relay::testing
