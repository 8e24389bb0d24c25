// Security headers, the /app alias, caching and download headers.
#include "relay/static_handler.h"

#include "relay/headers.h"
#include "relay/text.h"
#include "relay/url.h"

#include <cctype>

namespace relay {
namespace {

// The extension of the last path element: from its last "." on.
std::string_view extension(std::string_view p) {
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') break;
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

// RFC 6266: the name as a quoted string with '"' and '\\' escaped; a name
// with bytes outside printable ASCII also gets filename* (RFC 8187, UTF-8,
// percent-encoded) and a plain fallback with those bytes as '_'.
std::string attachment(std::string_view filename) {
  std::string quoted;
  bool plain = true;
  for (char c : filename) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) {
      plain = false;
      quoted.push_back('_');
      continue;
    }
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!plain) {
    // attr-char of RFC 8187 passes as it is; everything else is escaped.
    out += "; filename*=UTF-8''" + qm::PercentEncode(filename, "!#$&+-.^_`|~");
  }
  return out;
}

}  // namespace

std::string PrepareStaticReply(Response& res, std::string_view path) {
  for (auto [name, value] : kSecurityHeaders) SetHeader(res, name, value);

  // The messenger page answers under its short address without a redirect,
  // so the browser keeps showing /app.
  std::string served = path == "/app" ? std::string("/app.html") : std::string(path);

  std::string_view rel = served;
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string_view ext = extension(rel);

  if (ext == ".wasm" || ext == ".js" || ext == ".html") SetHeader(res, "Cache-Control", "no-cache");

  if (rel == "quillmar.html") {
    SetHeader(res, "Content-Disposition", attachment("quillmar.html"));
  } else if (rel.substr(0, 3) == "dl/" && ext != ".txt") {
    SetHeader(res, "Content-Disposition", attachment(BaseName(rel)));
  }
  return served;
}

Handler staticHandler(std::shared_ptr<const FileServer> files) {
  return [files = std::move(files)](Exchange& ex) -> boost::asio::awaitable<void> {
    // The router has checked the target already; a target it let through
    // always parses.
    auto target = ParseTarget(ex.request().target());
    std::string path = target ? target->path : std::string("/");
    std::string served = PrepareStaticReply(ex.response(), path);
    files->Serve(ex, served);
    co_return;
  };
}

}  // namespace relay
