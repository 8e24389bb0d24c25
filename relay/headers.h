// Setting reply headers so that no value can start a header line of its own.
#pragma once

#include "relay/exchange.h"

#include <string>
#include <string_view>

namespace relay {

// The value with every CR and LF turned into a space.
inline std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Sets (replacing any earlier value) a header, line breaks turned into spaces.
inline void SetHeader(Response& res, std::string_view name, std::string_view value) {
  res.set(name, HeaderValue(value));
}

}  // namespace relay
