// Redirecting plain HTTP to https, with room for ACME's HTTP-01 answers.
#include "relay/https_redirect.h"
#include "relay/headers.h"
#include "relay/url.h"

#include <algorithm>

namespace relay {

namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool hexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The host part of a Host field ("name", "name:port", "[v6]", "[v6]:port"),
// or empty when it is anything else: the value goes into a Location field
// and must not point the browser anywhere but this host.
std::string_view hostOnly(std::string_view field) {
  std::string_view host = field, port;
  if (field.substr(0, 1) == "[") {
    size_t close = field.find(']');
    if (close == std::string_view::npos) return {};
    host = field.substr(0, close + 1);
    std::string_view rest = field.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    if (!rest.empty()) port = rest.substr(1);
    if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, hexOrColon)) return {};
  } else {
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      host = field.substr(0, colon);
      port = field.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return {};
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return host;
}

}  // namespace

std::optional<std::string> HttpsLocation(std::string_view hostField, std::string_view target, unsigned httpsPort) {
  std::string_view host = hostOnly(hostField);
  if (host.empty()) return std::nullopt;
  std::string out = "https://" + std::string(host);
  if (httpsPort != 443) out += ":" + std::to_string(httpsPort);
  // An origin-form target; anything else (absolute or authority form) is
  // sent to the site's root rather than echoed.
  out += target.substr(0, 1) == "/" ? std::string(target) : std::string("/");
  return out;
}

Handler HttpsRedirect(unsigned httpsPort, ChallengeAnswer challenges) {
  return [httpsPort, challenges = std::move(challenges)](Exchange& ex) -> boost::asio::awaitable<void> {
    const Request& req = ex.request();
    std::string_view target = req.target();
    if (challenges && target.substr(0, kAcmeChallengePrefix.size()) == kAcmeChallengePrefix) {
      if (auto answer = challenges(target.substr(kAcmeChallengePrefix.size()))) {
        ex.response().set(http::field::content_type, "application/octet-stream");
        ex.response().body() = std::move(*answer);
        co_return;
      }
    }
    auto location = HttpsLocation(req[http::field::host], target, httpsPort);
    if (!location) {
      ex.Error(http::status::bad_request, "400 Bad Request: no usable Host header");
      co_return;
    }
    SetHeader(ex.response(), "Location", *location);
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      ex.response().set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (req.method() == http::verb::get) {
      ex.response().body() = "<a href=\"" + HtmlEscape(*location) + "\">Permanent Redirect</a>.\n\n";
    }
    ex.response().result(http::status::permanent_redirect);
    ex.CloseAfterReply();
    co_return;
  };
}

}  // namespace relay
