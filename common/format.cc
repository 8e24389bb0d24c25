// Quoting and hexadecimal formatting.
#include "common/format.h"

#include "common/text.h"

namespace qm {

namespace {


void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexLower[(v >> (4 * i)) & 0xf]);
}

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or length 0 when the bytes there are not a valid, shortest-form sequence.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, n};
}

// Printable in the sense of a quoted-string renderer: letters, marks, numbers,
// punctuation, symbols and the ASCII space. The ranges below are the
// non-printable ones that occur in practice (controls, format characters,
// separators other than space, noncharacters).
bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (cp >= 0x80 && cp <= 0xa0) return false;  // C1 controls and no-break space
  if (cp == 0xad) return false;                // soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f)) return false;
  if (cp >= 0x2028 && cp <= 0x202f) return false;
  if (cp >= 0x205f && cp <= 0x206f) return false;
  if (cp == 0x3000 || cp == 0xfeff) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp >= 0xf0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string HexNumber(uint64_t v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHexLower[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xf]);
  }
  return out;
}

}  // namespace qm
