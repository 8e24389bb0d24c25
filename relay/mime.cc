// The extension table and the content sniffer.
#include "relay/mime.h"

#include "common/text.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace relay {
namespace {

// Finds a Content-Type either from a file extension or from the leading bytes of the data. The
// extension side is one process-wide table, seeded with built-in types on first use and guarded by
// a shared mutex, so AddExtensionType can add or replace entries while other threads call
// TypeByExtension. DetectContentType touches no shared state: it tries signatures in a fixed
// order, the first match wins, and what is left is plain text or application/octet-stream. An
// empty result from TypeByExtension means the table has no entry.
std::string withCharset(std::string_view type) {
  std::string t(type);
  if (t.rfind("text/", 0) == 0 && qm::AsciiLower(t).find("charset=") == std::string::npos) {
    t += "; charset=utf-8";
  }
  return t;
}

struct Table {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> types;

  Table() {
    // The usual types of the web platform, plus the few the asset tree and
    // its downloads use.
    static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    // Entries go in as written, without passing through withCharset, so a text type in the list
    // has to carry its own charset.
    for (auto [ext, type] : kBuiltin) types.emplace(ext, type);
  }
};

Table& table() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static Table t;
  return t;
}

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// "<TAG" case-insensitively after leading white space, then a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the one that must end the tag: "<B" needs at least three bytes of data.
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char db = static_cast<unsigned char>(data[k]);
    unsigned char sb = static_cast<unsigned char>(sig[k]);
    // Clearing bit 0x20 folds a lower-case letter to upper case, 'd' (0x64) to 'D' (0x44). It is
    // done only where the signature has a letter, so '<', '!' and digits must match exactly.
    if (sb >= 'A' && sb <= 'Z') db &= 0xDF;
    if (db != sb) return false;
  }
  // Without this check "<body>" would already match "<B"; here the 'o' after it fails the test.
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

// Compares data with pat after ANDing each data byte with its mask byte. pat itself is not masked,
// so it must hold zero wherever the mask does, and mask must be at least as long as pat.
bool masked(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    if ((data[k] & mask[k]) != pat[k]) return false;
  }
  return true;
}

bool prefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

using namespace std::string_view_literals;

bool isMP4(std::string_view data) {
  // ISO base media file: a box size, "ftyp", and "mp4" among the brands.
  if (data.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 gives 24. Going through unsigned char keeps bytes above
  // 0x7F from being sign-extended.
  uint32_t boxSize = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which keeps the brand loop in bounds. With a size of
  // 24 the loop reads brands at 8, 16 and 20; with 0 it does not run and the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

void AddExtensionType(std::string_view ext, std::string_view type) {
  Table& t = table();
  std::unique_lock lock(t.mu);
  // The key is stored as given, while lookups lower-case only the extension asked for, so a key
  // with capitals is found only by its exact spelling.
  t.types[std::string(ext)] = withCharset(type);
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  Table& t = table();
  std::shared_lock lock(t.mu);
  if (auto it = t.types.find(ext); it != t.types.end()) return it->second;
  // The second try serves names such as ".PNG", which miss the first lookup and match ".png" here.
  if (auto it = t.types.find(qm::AsciiLower(ext)); it != t.types.end()) return it->second;
  return {};
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",   "<P",    "<!--",
  };
  for (std::string_view tag : kHtmlTags) {
    if (htmlSig(data, tag)) return "text/html; charset=utf-8";
  }
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the control byte scan, since UTF-16 text usually contains
  // zero bytes and would count as binary there.
  if (prefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (prefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (prefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  struct Exact {
    std::string_view sig, type;
  };
  // The sv suffix keeps the length of each literal, so signatures with zero bytes are not cut
  // short at the first one.
  static constexpr Exact kExact[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {".snd"sv, "audio/basic"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kExact) {
    if (prefix(data, e.sig)) return std::string(e.type);
  }
  // RIFF containers and IFF: a four-byte size sits between the two marks.
  const std::string_view riffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // This pattern is 14 bytes long, two more than riffMask covers, so it needs a mask of its own.
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv, false)) {
    return "image/webp";
  }
  // The literal is split because a \x escape takes in every hex digit after it, and the A of
  // "AIFF" is one.
  if (masked(data, riffMask, "FORM\x00\x00\x00\x00"
                             "AIFF"sv, false)) {
    return "audio/aiff";
  }
  if (masked(data, riffMask, "RIFF\x00\x00\x00\x00"
                             "AVI "sv, false)) {
    return "video/avi";
  }
  if (masked(data, riffMask, "RIFF\x00\x00\x00\x00"
                             "WAVE"sv, false)) {
    return "audio/wave";
  }
  if (isMP4(data)) return "video/mp4";

  // Plain text unless a binary control byte occurs.
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  bool binary = false;
  for (; i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Escape (0x1B) is let through, as are bytes from 0x80 up, so UTF-8 text passes.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      binary = true;
      break;
    }
  }
  // Empty data matches no signature and ends here as plain text.
  if (!binary) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace relay
