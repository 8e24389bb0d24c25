// The plain-HTTP listener beside a TLS one: every request is sent to the same
// host and path over https, except the answers to an ACME CA's HTTP-01
// challenges, which must be served over plain HTTP.
#pragma once

#include "relay/exchange.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Where HTTP-01 challenge requests go (RFC 8555 section 8.3).
inline constexpr std::string_view kAcmeChallengePrefix = "/.well-known/acme-challenge/";

// The key authorization for a challenge token, or nullopt when no challenge
// with that token is pending.
using ChallengeAnswer = std::function<std::optional<std::string>(std::string_view token)>;

// The https address for a request that named `host` (the Host field, with or
// without a port) and `target` (path and query as sent); nullopt when host is
// not a plain host name or address. httpsPort is left out when it is 443.
std::optional<std::string> HttpsLocation(std::string_view host, std::string_view target, unsigned httpsPort);

// The redirect listener's one handler: 308 Permanent Redirect to the https
// address (400 for a request without a usable Host), or a pending
// challenge's answer.
Handler HttpsRedirect(unsigned httpsPort, ChallengeAnswer challenges = nullptr);

}  // namespace relay
