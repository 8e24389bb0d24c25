// Small text helpers of the page functions: trimming, hex decoding, ASCII case folding.
#pragma once

#include <botan_all.h>

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Removes leading and trailing white space: the ASCII spaces \t \n \v \f \r
// and " ", U+0085, U+00A0 and the Unicode space separators (U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// Hexadecimal in either letter case to bytes; nothing for an odd length or
// any other character. The result may be key material, so it wipes itself.
std::optional<Botan::secure_vector<uint8_t>> DecodeHex(std::string_view hex);

}  // namespace core
