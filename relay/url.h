// Request-target parsing and path cleaning for the HTTP server and file server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct Target {
  std::string path;       // percent-decoded
  std::string rawQuery;   // as received, without the "?"
};

// Splits an origin-form ("/a%20b?x=1") or absolute-form ("http://h/a?x=1")
// request target. Fails on anything else, and on a malformed percent escape.
std::optional<Target> ParseTarget(std::string_view target);

// Lexical path cleaning: collapses repeated slashes, drops "." elements and
// resolves ".." against the element before it ("/.." is "/"). "" gives ".".
std::string CleanPath(std::string_view p);

// The path the router insists on: rooted, cleaned, keeping one trailing slash
// when the original had one. A request whose path differs is redirected.
std::string RouterCleanPath(std::string_view p);

// Percent-encodes a path for a Location header: everything but letters,
// digits, "-_.~" and "$&+,/:;=@".
std::string EscapePath(std::string_view p);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

// The last element of a slash-separated path, trailing slashes ignored
// ("dl/" gives "dl", "" gives ".", "/" gives "/").
std::string BaseName(std::string_view p);

}  // namespace relay
