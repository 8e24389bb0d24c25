// Text formatting the product's messages rely on: quoted strings, hex numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Double-quoted text with backslash escapes: \" and \\, the C escapes
// \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that are
// not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points. Printable
// UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Lowercase hexadecimal with a leading 0x ("0x0", "0x81").
std::string HexNumber(uint64_t v);

// Lowercase hexadecimal of bytes, two digits each.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace qm
