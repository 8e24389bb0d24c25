// A static file server over an asset tree: index pages, listings, the
// canonical-path redirects, content types and conditional requests.
#pragma once

#include "relay/assetfs.h"
#include "relay/exchange.h"

#include <memory>
#include <string_view>

namespace relay {

inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kInternalError = "500 Internal Server Error";
inline constexpr std::string_view kDirReadError = "Error reading directory";

class FileServer {
 public:
  explicit FileServer(std::shared_ptr<const AssetFS> fs) : fs_(std::move(fs)) {}

  // Answers the request with the tree's entry for urlPath, a decoded path
  // starting with "/" (which may differ from the request's own path when the
  // caller aliases one path to another). Headers the caller set beforehand
  // stay, except that error replies lose caching and validator headers.
  void Serve(Exchange& ex, std::string_view urlPath) const;

 private:
  std::shared_ptr<const AssetFS> fs_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Parses the three date forms HTTP allows (RFC 9110 section 5.6.7).
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

}  // namespace relay
