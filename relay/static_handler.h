// The handler in front of the file server: security headers, the /app alias,
// revalidation of code files and the download rules.
#pragma once

#include "relay/exchange.h"
#include "relay/fileserver.h"

#include <memory>
#include <string_view>
#include <utility>

namespace relay {

// Set on every reply of the static route, in this order.
inline constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; connect-src "
     "'self'; img-src 'self'; font-src 'self'; manifest-src 'self'; worker-src 'self'; base-uri "
     "'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Permissions-Policy", "geolocation=(), camera=(), microphone=(), payment=(), usb=()"},
};

// The handler registered under "/": stamps the reply, then lets the file
// server answer.
Handler staticHandler(std::shared_ptr<const FileServer> files);

// The header work of staticHandler for one decoded request path; returns the
// path the file server is to look up.
std::string PrepareStaticReply(Response& res, std::string_view path);

}  // namespace relay
