// Fuzzes the relay's request handling up to routing: the HTTP request parser,
// request-target splitting, path cleaning, the "room" query value and the
// upgrade header checks.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string_view>

#include "relay/hub.h"
#include "relay/url.h"
#include "ws/conn.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The raw bytes as a request head, the way the server reads them.
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && parser.is_header_done()) {
    const auto& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    if (auto t = relay::ParseTarget(target)) {
      const std::string clean = relay::RouterCleanPath(t->path);
      // Cleaning is idempotent: a redirect to the cleaned path must not
      // redirect again.
      if (relay::RouterCleanPath(clean) != clean) __builtin_trap();
      (void)relay::EscapePath(clean);
      (void)relay::CleanPath(t->path);
    }
    (void)relay::RoomFromTarget(target);
    for (const auto& field : req) {
      const std::string_view value(field.value().data(), field.value().size());
      (void)ws::headerContainsToken(value, "upgrade");
      (void)ws::headerContainsToken(value, "websocket");
    }
    if (auto key = req.find("Sec-WebSocket-Key"); key != req.end()) {
      (void)ws::acceptKey(std::string_view(key->value().data(), key->value().size()));
    }
  }

  // And the same text as a bare target.
  (void)relay::RoomFromTarget(text);
  if (auto t = relay::ParseTarget(text)) (void)relay::RouterCleanPath(t->path);
  (void)relay::HtmlEscape(text);
  (void)relay::BaseName(text);
  return 0;
}
