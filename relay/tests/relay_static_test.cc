// The static route of a running relay over an asset directory: security
// headers, aliases, caching and download rules, the file server's redirects,
// listings, content types, errors, conditional requests, and that nothing
// outside the directory is ever served.
#include "relay/tests/relay_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace relay::testing {
namespace {

namespace fs = std::filesystem;

// The macro has to expand to a string, since it becomes the program that SetUpTestSuite starts.
const std::string kBinary = QM_RELAY_BINARY;
// This text is written only to files beside the served directory. It must not occur in any file
// under site, or NeverLeavesTheTree could no longer tell a leak from ordinary content.
const std::string kSecret = "outside-secret-7f3a";

// The order of the entries is part of the expectation, because expectSecurityHeaders compares
// positions in this vector with the order of the headers in the reply. Names are compared with
// exact letter case.
const std::vector<std::pair<std::string, std::string>> kSecurity = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; font-src 'self'; manifest-src 'self'; worker-src 'self'; base-uri 'none'; "
     "form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Permissions-Policy", "geolocation=(), camera=(), microphone=(), payment=(), usb=()"},
};

// Makes missing parent directories first, so callers can name nested paths directly. The stream is
// a temporary that closes at the end of the statement, so the bytes are in the file before the
// next step runs. Binary mode and string_view keep embedded zero bytes intact.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The seven headers, each once, in their order relative to each other.
void expectSecurityHeaders(const HttpReply& r) {
  // The index of the security header expected next. A full, ordered reply moves it from 0 to 7. A
  // second Content-Security-Policy would arrive as 0 when 1 or more is expected and fail, and so
  // would a gap, such as entry 3 arriving when 2 is due. Other headers in between are ignored.
  size_t next = 0;
  for (const auto& [name, value] : r.headers) {
    for (size_t i = 0; i < kSecurity.size(); ++i) {
      if (name == kSecurity[i].first) {
        EXPECT_EQ(i, next) << name << " out of order";
        EXPECT_EQ(value, kSecurity[i].second);
        // Continues from the header actually seen, even after a mismatch, so later headers are
        // judged relative to it.
        next = i + 1;
      }
    }
  }
  // Catches what the order check cannot: headers missing at the end. Without the last one, next
  // stops at 6.
  EXPECT_EQ(next, kSecurity.size()) << "missing security headers";
}

// One directory and one relay process serve all the tests of the suite, which keeps them quick but
// makes the files shared state. A test that adds a file has to remove it again, as
// ChangesOnDiskAreServedWithoutRestart does.
class RelayStatic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-relay-static-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    const fs::path site = fs::path(base_) / "site";
    write(site / "index.html", "<!doctype html><title>landing</title>\n");
    write(site / "app.html", "<!doctype html><title>app</title>\n");
    write(site / "app.js", "console.log(1);\n");
    write(site / "style.css", "body{}\n");
    // The length is given because the content starts with a zero byte; built from the bare
    // literal, the string would be empty.
    write(site / "main.wasm", std::string("\0asm\1\0\0\0", 8));
    write(site / "manifest.webmanifest", "{}\n");
    write(site / "quillmar.html", "<!doctype html><title>bundle</title>\n");
    write(site / "quillmar.html.sha256", "0123abcd  quillmar.html\n");
    // The upper-case extension lets HeadersByPath show that the content type ignores letter case
    // while the no-cache rule does not.
    write(site / "x.JS", "upper\n");
    write(site / "fonts/a.woff2", "wOF2....");
    write(site / "docs/PROTOCOL.md", "# Protocol\n");
    write(site / "docs/DESIGN.md", "# Design\n");
    write(site / "dl/SHA256SUMS.txt", "abc  quillmar-relay_linux_amd64\n");
    write(site / "dl/quillmar-relay_windows_amd64.exe", std::string("MZ\x90\0\3\0\0\0", 8));
    // The literal is split because a \x escape takes in every hex digit that follows, and the E
    // and F of the next part could be read as such. The length of 10 keeps the trailing zero
    // bytes.
    write(site / "dl/quillmar-relay_linux_amd64", std::string("\x7f" "ELF\2\1\1\0\0\0", 10));
    // These three entries feed DirectoryListing: a name that needs both URL and HTML escaping, a
    // subdirectory, and a name with a colon.
    write(site / "list/a<b>&\"c.txt", "x");
    write(site / "list/sub/f", "x");
    write(site / "list/odd:name", "x");
    // The targets of the escape attempts lie beside site, one level above anything the relay is
    // asked to serve.
    write(fs::path(base_) / "secret.txt", kSecret);
    write(fs::path(base_) / "outdir/inner.txt", kSecret);
    // An absolute link to a file outside the tree; requests for it must end in 404.
    fs::create_symlink(fs::path(base_) / "secret.txt", site / "leak.txt");
    fs::create_symlink("../secret.txt", site / "docs/relative-leak.txt");
    fs::create_symlink(fs::path(base_) / "outdir", site / "leakdir");
    // The counterpart to the links that lead out: its target is inside site, so it must be served.
    fs::create_symlink("docs/PROTOCOL.md", site / "protocol-link.md");

    // A fixed, old modification time for the conditional-request checks.
    struct utimbuf t{kModTime, kModTime};
    ::utime((site / "docs/PROTOCOL.md").c_str(), &t);

    port_ = FreePort();
    relay_ = std::make_unique<RelayProcess>(
        kBinary, std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port_), "-dir", site.string()});
    // The tests connect at once, so setup waits until the port answers. On failure the relay's own
    // error output is added to the message.
    ASSERT_TRUE(relay_->WaitForPort(port_)) << relay_->Stderr();
  }

  static void TearDownTestSuite() {
    // The process object goes before the directory, so the files are not removed while the fixture
    // still holds the relay serving them.
    relay_.reset();
    fs::remove_all(base_);
  }

  static constexpr time_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  // Static because the suite's setup and teardown are static functions, and inline so that the
  // definitions can stand in the class.
  static inline std::string base_;
  static inline uint16_t port_ = 0;
  static inline std::unique_ptr<RelayProcess> relay_;
};

// One request path and what its reply must carry. An empty body means the body is not compared,
// not that it must be empty.
struct HeaderCase {
  std::string path;
  int status;
  std::string contentType;                       // "" when absent
  std::optional<std::string> cacheControl;       // nullopt when absent
  std::optional<std::string> disposition;        // nullopt when absent
  std::string body;                              // checked when not empty
};

// Runs a table of paths through one set of checks. The rows cover the /app alias, which answers
// 200 directly instead of redirecting, the files marked no-cache, and the download names, which
// come from the last part of the path.
TEST_F(RelayStatic, HeadersByPath) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<HeaderCase> cases = {
      {"/", 200, html, std::nullopt, std::nullopt, "<!doctype html><title>landing</title>\n"},
      {"/app", 200, html, "no-cache", std::nullopt, "<!doctype html><title>app</title>\n"},
      {"/app.html", 200, html, "no-cache", std::nullopt, ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", "no-cache", std::nullopt, ""},
      {"/style.css", 200, "text/css; charset=utf-8", std::nullopt, std::nullopt, ""},
      {"/main.wasm", 200, "application/wasm", "no-cache", std::nullopt, ""},
      {"/manifest.webmanifest", 200, "application/manifest+json", std::nullopt, std::nullopt, ""},
      {"/fonts/a.woff2", 200, "font/woff2", std::nullopt, std::nullopt, ""},
      {"/quillmar.html", 200, html, "no-cache", "attachment; filename=\"quillmar.html\"", ""},
      {"/quillmar.html.sha256", 200, text, std::nullopt, std::nullopt, "0123abcd  quillmar.html\n"},
      {"/docs/PROTOCOL.md", 200, text, std::nullopt, std::nullopt, "# Protocol\n"},
      {"/dl/SHA256SUMS.txt", 200, text, std::nullopt, std::nullopt, ""},
      {"/dl/quillmar-relay_windows_amd64.exe", 200, "application/octet-stream", std::nullopt,
       "attachment; filename=\"quillmar-relay_windows_amd64.exe\"", ""},
      {"/dl/quillmar-relay_linux_amd64", 200, "application/octet-stream", std::nullopt,
       "attachment; filename=\"quillmar-relay_linux_amd64\"", ""},
      // Letter case matters for the revalidation rule, not for the type.
      {"/x.JS", 200, "text/javascript; charset=utf-8", std::nullopt, std::nullopt, ""},
      // The listing of dl/ is still a download named after the directory.
      {"/dl/", 200, html, std::nullopt, "attachment; filename=\"dl\"", ""},
      {"/docs/", 200, html, std::nullopt, std::nullopt, ""},
      // Only /app is aliased; errors keep the download header but lose caching.
      {"/app/", 404, text, std::nullopt, std::nullopt, "404 page not found\n"},
      {"/App", 404, text, std::nullopt, std::nullopt, "404 page not found\n"},
      {"/missing.js", 404, text, std::nullopt, std::nullopt, "404 page not found\n"},
      {"/dl/missing.exe", 404, text, std::nullopt, "attachment; filename=\"missing.exe\"", "404 page not found\n"},
      // A line break in the path cannot start a header line of its own:
      // control bytes become "_" in the quoted name and stay escaped in
      // filename*.
      {"/dl/a%0d%0aSet-Cookie:%20x=1", 404, text, std::nullopt,
       "attachment; filename=\"a__Set-Cookie: x=1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1", ""},
      // A quote cannot end the name early (RFC 6266 quoting).
      {"/dl/a%22%3b%20filename%3devil.exe", 404, text, std::nullopt,
       "attachment; filename=\"a\\\"; filename=evil.exe\"", ""},
      // /ws/ and /wsx are ordinary static paths.
      {"/ws/", 404, text, std::nullopt, std::nullopt, "404 page not found\n"},
      {"/wsx", 404, text, std::nullopt, std::nullopt, "404 page not found\n"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(port_, c.path);
    // Guards the dereferences below. As an ASSERT it ends the whole test, so later rows are not
    // tried.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    expectSecurityHeaders(*r);
    EXPECT_EQ(r->Get("Content-Type").value_or(""), c.contentType);
    // Compares optionals, so nullopt demands that the header be absent, while an empty value would
    // still differ from it.
    EXPECT_EQ(r->Get("Cache-Control"), c.cacheControl);
    EXPECT_EQ(r->Get("Content-Disposition"), c.disposition);
    // Matters for the path with an encoded line break: copied raw into Content-Disposition, its
    // decoded bytes would begin a Set-Cookie header.
    EXPECT_FALSE(r->Has("Set-Cookie"));
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // An error reply must not carry validators, which would describe a file that was not served.
    if (c.status == 404) {
      EXPECT_FALSE(r->Has("Last-Modified"));
      EXPECT_FALSE(r->Has("ETag"));
    }
  }
}

TEST_F(RelayStatic, WebSocketPathSkipsTheStaticHandler) {
  auto r = Get(port_, "/ws");
  ASSERT_TRUE(r);
  // These two headers come with every static reply, so their absence shows that another handler
  // answered. The status is left open.
  EXPECT_FALSE(r->Has("Content-Security-Policy"));
  EXPECT_FALSE(r->Has("X-Frame-Options"));
}

// A request target, sent uncleaned, and the exact Location expected. The flag tells which layer
// must have answered.
struct RedirectCase {
  std::string target;
  std::string location;
  bool securityHeaders;  // false for the router's own redirects
};

// Checks each redirect itself, without following it. The file server's locations are relative:
// "../app.html" seen from /app.html/ leads to /app.html, and "docs/" seen from /docs leads to
// /docs/. The router's are absolute, and both kinds keep the query.
TEST_F(RelayStatic, Redirects) {
  const std::vector<RedirectCase> cases = {
      // The router cleans the path before any handler runs.
      {"/a/../docs/", "/docs/", false},
      {"//app", "/app", false},
      {"/./main.wasm", "/main.wasm", false},
      {"/docs//PROTOCOL.md?x=1", "/docs/PROTOCOL.md?x=1", false},
      {"/docs/../../../etc/passwd", "/etc/passwd", false},
      {"/%2e%2e/etc/passwd", "/etc/passwd", false},
      {"/docs/%2E%2E%2F%2E%2E%2Fsecret.txt", "/secret.txt", false},
      {"/ws/../ws?room=r", "/ws?room=r", false},
      {"/a%20b/..", "/", false},
      // The file server's canonical forms.
      {"/index.html", "./", true},
      {"/docs/index.html", "./", true},
      {"/docs", "docs/", true},
      {"/docs?q=1", "docs/?q=1", true},
      {"/app.html/", "../app.html", true},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(port_, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->Get("Location").value_or(""), c.location);
    EXPECT_EQ(r->Has("Content-Security-Policy"), c.securityHeaders);
  }
}

TEST_F(RelayStatic, NeverLeavesTheTree) {
  // Every way out is either cleaned away by the router (and lands inside the
  // tree) or refused; none of them yields the file next to the tree.
  const std::vector<std::string> targets = {
      "/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/docs/..%2f..%2fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt", "/leak.txt", "/docs/relative-leak.txt", "/leakdir/inner.txt",
      "/leakdir/", "/secret.txt", "/%00", "/docs%00/PROTOCOL.md",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    std::string target = t;
    // Follows redirects by hand so that every reply on the way is searched. For example,
    // /../secret.txt redirects to /secret.txt, which does not exist inside site and gives 404. The
    // limit stops a redirect loop from running forever.
    for (int hop = 0; hop < 5; ++hop) {
      auto r = Get(port_, target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body.find(kSecret), std::string::npos);
      if (r->status != 301) {
        // Any final status but 404 fails, including 200 with harmless content.
        EXPECT_EQ(r->status, 404);
        break;
      }
      std::string loc = r->Get("Location").value_or("/");
      // The location is used unchanged as the next target, so it has to be an absolute path;
      // nothing here resolves relative ones.
      ASSERT_EQ(loc.front(), '/');
      target = loc;
    }
  }
  // A link that stays inside the tree is followed.
  auto inside = Get(port_, "/protocol-link.md");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(inside->body, "# Protocol\n");
}

TEST_F(RelayStatic, DirectoryListing) {
  auto r = Get(port_, "/list/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The whole body is compared, so order and escaping both count. The link percent-encodes the
  // angle brackets and the quote but keeps the ampersand, while the visible text uses HTML
  // escapes. The "./" stops a browser from reading "odd:" as a URL scheme.
  EXPECT_EQ(r->body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%3Cb%3E&%22c.txt\">a&lt;b&gt;&amp;&#34;c.txt</a>\n"
            "<a href=\"./odd:name\">odd:name</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(RelayStatic, ConditionalRequests) {
  // The same moment as kModTime in HTTP's date form; the two must be changed together.
  const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string name, method, headers;
    int status;
  };
  // The rows sit around the exact modification time: an equal date counts as unmodified and gives
  // 304, while one second earlier gives 200. For If-Unmodified-Since the equal date passes, and a
  // date before the change gives 412.
  const std::vector<Case> cases = {
      {"plain", "GET", "", 200},
      {"same date", "GET", "If-Modified-Since: " + lastModified + "\r\n", 304},
      {"later date, obsolete form", "GET", "If-Modified-Since: Wednesday, 15-Nov-23 00:00:00 GMT\r\n", 304},
      {"earlier date", "GET", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
      {"unparsable date", "GET", "If-Modified-Since: yesterday\r\n", 200},
      {"HEAD", "HEAD", "If-Modified-Since: " + lastModified + "\r\n", 304},
      {"any entity tag", "GET", "If-None-Match: *\r\n", 304},
      {"some other entity tag wins over the date", "GET",
       "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + lastModified + "\r\n", 200},
      {"unmodified since before", "GET", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 412},
      {"unmodified since after", "GET", "If-Unmodified-Since: " + lastModified + "\r\n", 200},
      {"if-match without a tag", "GET", "If-Match: \"abc\"\r\n", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(port_, c.method, "/docs/PROTOCOL.md", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Expected with every outcome, 304 and 412 included.
    EXPECT_EQ(r->Get("Last-Modified").value_or(""), lastModified);
    expectSecurityHeaders(*r);
    if (c.status == 304) {
      EXPECT_FALSE(r->Has("Content-Type"));
      EXPECT_FALSE(r->Has("Content-Length"));
    }
    // Only a full GET reply has the file as its body; the text of a 412 is not checked.
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(r->body, "# Protocol\n");
    }
  }
}

TEST_F(RelayStatic, ChangesOnDiskAreServedWithoutRestart) {
  const fs::path p = fs::path(base_) / "site/fresh.txt";
  // Asking before the file exists also shows that the 404 is not remembered once the file appears.
  auto before = Get(port_, "/fresh.txt");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);
  write(p, "one\n");
  auto after = Get(port_, "/fresh.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "one\n");
  fs::remove(p);
}

TEST_F(RelayStatic, HeadAndKeepAlive) {
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  // All three requests go out in one write, before any reply is read, so the relay must answer
  // them in order on one connection. Only the last asks for it to be closed.
  ASSERT_TRUE(c.Send("HEAD /docs/PROTOCOL.md HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /docs/PROTOCOL.md HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /docs/DESIGN.md HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The argument marks a reply to HEAD: its Content-Length is 11, the size of "# Protocol\n", but
  // no body follows. Were a body expected, the reader would take bytes of the next reply.
  auto head = c.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length").value_or(""), "11");
  auto get = c.ReadReply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "# Protocol\n");
  auto last = c.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "# Design\n");
  EXPECT_TRUE(c.ClosedByPeer());
  // No bytes may be left after the third reply, which would mean a stray body or an extra answer.
  EXPECT_TRUE(c.pending().empty());
}

}  // namespace
}  // namespace relay::testing
