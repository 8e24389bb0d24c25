// Pure helpers of the relay's HTTP side: path cleaning, options, addresses,
// content types, the built-in tree and HTTP dates.
#include "relay/assetfs.h"
#include "relay/fileserver.h"
#include "relay/mime.h"
#include "relay/options.h"
#include "relay/server.h"
#include "relay/url.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

// Cleaning is purely lexical: repeated slashes collapse, "." drops out and ".." takes away the
// element before it. At the root a surplus ".." vanishes, so "/../a" gives "/a", while a relative
// path keeps it: in "a/../.." the first ".." cancels "a" and the second stays.
TEST(RelayUrl, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},          {"//", "/"},          {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},   {"/./a", "/a"},      {"/a/.", "/a"},       {"/a/../b", "/b"},
      {"/..", "/"},        {"/../..", "/"},     {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"a/../..", ".."},   {"../a/..", ".."},   {"a/b/../c", "a/c"},  {"/...", "/..."},
      {"/a/..b", "/a/..b"}, {"/abc/def/..", "/abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Unlike CleanPath, the router's form is rooted, so "" becomes "/" and "x" becomes "/x". The
// trailing slash is judged on the input: "/a/./" cleans to "/a" and gets its slash back.
TEST(RelayUrl, RouterCleanPathKeepsOneTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},          {"/docs/", "/docs/"}, {"/docs//", "/docs/"},
      {"/a/../", "/"},    {"/a/./", "/a/"},    {"x", "/x"},          {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RouterCleanPath(in), want) << in;
}

TEST(RelayUrl, ParseTarget) {
  // The path is percent-decoded, so %2F turns into a real slash, while the query is handed on raw
  // with %41 still escaped.
  auto t = ParseTarget("/a%20b%2Fc?x=%41&y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b/c");
  EXPECT_EQ(t->rawQuery, "x=%41&y");
  auto abs = ParseTarget("HTTP://host:80/p?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/p");
  EXPECT_EQ(abs->rawQuery, "q");
  for (std::string_view bad : {"*", "relative", "/%zz", "/%4", "/%", ""}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

TEST(RelayUrl, EscapeAndBaseName) {
  // The "é" is two bytes in UTF-8 and each is escaped by itself, giving %C3%A9. Slashes stay,
  // since they separate the elements.
  EXPECT_EQ(EscapePath("/a b/\"<>?#%\r\n/é"), "/a%20b/%22%3C%3E%3F%23%25%0D%0A/%C3%A9");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  // Trailing slashes are stripped before the last element is taken. The two edge cases differ: a
  // path of nothing but slashes gives "/", an empty one ".".
  EXPECT_EQ(BaseName("dl/"), "dl");
  EXPECT_EQ(BaseName("dl/a/b//"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(RelayOptions, NormalizeAddr) {
  // Normalizing drops the host and keeps the port, so a bare number is read as a port and "host:"
  // leaves just the colon.
  const std::pair<std::string, std::string> cases[] = {
      {"", ":"},       {":8080", ":8080"},   {"0.0.0.0:9000", ":9000"}, {"[::1]:8080", ":8080"},
      {"9000", ":9000"}, {"host:", ":"},     {":", ":"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAddr(in), want) << in;
}

TEST(RelayOptions, DefaultAddr) {
  EXPECT_EQ(DefaultAddr(nullptr), ":8080");
  EXPECT_EQ(DefaultAddr(""), ":8080");
  EXPECT_EQ(DefaultAddr("9000"), ":9000");
}

TEST(RelayOptions, ValuesAndEmptyAddress) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, dir;
  };
  // Options take one dash or two, and their value after "=" or as the next argument. The first "="
  // does the splitting, so "-dir=a=b" yields "a=b". A lone dash also ends the options: the
  // "-addr=1" behind it has no effect and the default stays.
  const Case cases[] = {
      {{}, ":8080", ""},
      {{"-addr="}, "", ""},  // empty: the standard HTTP port on every interface
      {{"--dir", "./site"}, ":8080", "./site"},
      {{"-dir=a=b", "-addr", "-x"}, "-x", "a=b"},  // a value may start with a dash
      {{"-", "-addr=1"}, ":8080", ""},  // a lone dash is not an option
  };
  for (const Case& c : cases) {
    auto r = ParseCommandLine("relay", c.args, ":8080");
    ASSERT_EQ(r.outcome, ParseResult::Outcome::kRun);
    EXPECT_EQ(r.options.addr, c.addr);
    EXPECT_EQ(r.options.dir, c.dir);
  }
  EXPECT_EQ(Usage("prog", "").find("(default"), Usage("prog", "").find("(default: assets"));
}

TEST(RelayMime, TypeByExtension) {
  AddExtensionType(".md", "text/plain; charset=utf-8");
  AddExtensionType(".webmanifest", "application/manifest+json");
  EXPECT_EQ(TypeByExtension(".md"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".MD"), "text/plain; charset=utf-8");  // lower-case fallback
  EXPECT_EQ(TypeByExtension(".webmanifest"), "application/manifest+json");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".sha256"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  AddExtensionType(".qmx", "text/x-thing");  // text types get a charset
  EXPECT_EQ(TypeByExtension(".qmx"), "text/x-thing; charset=utf-8");
}

TEST(RelayMime, DetectContentType) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes inside the data; a plain literal would end at the first one.
  // "\x7f" and "ELF" are separate literals because E and F are hex digits and would be taken into
  // the escape. The stray \xff shows that invalid UTF-8 still counts as text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"e3b0c442  quillmar.html\n", "text/plain; charset=utf-8"},
      {"\x7f" "ELF\2\1\1\0\0\0"s, "application/octet-stream"},
      {"MZ\x90\0\3\0"s, "application/octet-stream"},
      {"\xcf\xfa\xed\xfe\7\0\0\1"s, "application/octet-stream"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"wOF2\0\1"s, "font/woff2"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\3\4"s, "application/zip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      {"caf\xc3\xa9 \xff"s, "text/plain; charset=utf-8"},
      {std::string(600, 'a') + "\x01"s, "text/plain; charset=utf-8"},  // only the first 512 bytes count
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

TEST(RelayMemFS, ReRootsTheTreeAtItsTopDirectory) {
  // The last entry shares its first letters with the top directory but not the path element, so a
  // match by plain string prefix would wrongly let it in.
  const EmbeddedEntry entries[] = {
      {"embedded/app.html", "app"},
      {"embedded/docs/PROTOCOL.md", "p"},
      {"embedded/docs/DESIGN.md", "d"},
      {"elsewhere/x", "x"},
      {"embeddedx/y", "y"},
  };
  auto fs = MemFS::Sub(entries, "embedded");
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  auto app = (*fs)->Open("/app.html");
  ASSERT_TRUE(std::holds_alternative<AssetFile>(app));
  EXPECT_EQ(std::get<AssetFile>(app).bytes, "app");
  EXPECT_FALSE(std::get<AssetFile>(app).modTime);
  for (std::string_view missing : {"/embedded/app.html", "/x", "/y", "/docs/nope"}) {
    EXPECT_TRUE(std::holds_alternative<OpenError>((*fs)->Open(missing))) << missing;
  }
  auto root = std::get<AssetFile>((*fs)->Open("/"));
  EXPECT_TRUE(root.isDir);
  auto rootList = std::get<std::vector<DirEntry>>((*fs)->ReadDir(root));
  ASSERT_EQ(rootList.size(), 2u);
  auto docs = std::get<AssetFile>((*fs)->Open("/docs"));
  EXPECT_TRUE(docs.isDir);
  EXPECT_EQ(std::get<std::vector<DirEntry>>((*fs)->ReadDir(docs)).size(), 2u);

  // A top directory with no entries is not an error; it gives a tree that holds just an empty
  // root.
  const EmbeddedEntry empty[] = {{"other/a", "a"}};
  auto none = MemFS::Sub(empty, "embedded");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::get<AssetFile>((*none)->Open("/")).isDir);

  // Names with "..", "." or empty elements are refused when the tree is built, as is a trailing
  // slash.
  for (std::string_view bad : {"embedded/../x", "embedded//x", "embedded/./x", "embedded/"}) {
    const EmbeddedEntry e[] = {{bad, "z"}};
    EXPECT_FALSE(MemFS::Sub(e, "embedded").ok()) << bad;
  }
  const EmbeddedEntry clash[] = {{"embedded/a", "1"}, {"embedded/a/b", "2"}};
  EXPECT_FALSE(MemFS::Sub(clash, "embedded").ok());
  EXPECT_FALSE(MemFS::Sub(entries, "").ok());
}

TEST(RelayHttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  // One instant in the current format, the RFC 850 form and the asctime form. The two-digit year
  // 23 has to come out as 2023.
  for (std::string_view s : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                             "Tue Nov 14 22:13:20 2023"}) {
    EXPECT_EQ(ParseHTTPDate(s), std::optional<std::time_t>(1700000000)) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT trailing"));
  EXPECT_FALSE(ParseHTTPDate(""));
}

TEST(RelayListen, MalformedAddresses) {
  boost::asio::io_context ioc;
  // An IPv6 host without brackets is ambiguous, and a closing bracket has to be followed by a
  // colon. The last address splits well, but 99999 is above 65535, the highest port.
  const std::pair<std::string, std::string> cases[] = {
      {"9000", "listen tcp: address 9000: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {":99999", "listen tcp: lookup tcp/99999: unknown port"},
  };
  for (const auto& [addr, want] : cases) {
    auto r = Listen(ioc, addr);
    ASSERT_FALSE(r.ok()) << addr;
    EXPECT_EQ(r.error().Message(), want);
  }
  // Port 0 lets the system pick a free port, so the endpoint has to be read back from the socket
  // to learn it.
  auto ok = Listen(ioc, "127.0.0.1:0");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_NE(ok->local_endpoint().port(), 0);
}

}  // namespace
}  // namespace relay
