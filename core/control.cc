// The relay's control message: lenient, case-insensitive decoding of its three texts.
#include "core/control.h"

#include <nlohmann/json.hpp>

namespace core {
namespace {

// Folds a key for comparison with the lower-case field names: ASCII letters
// to lower case, and U+017F LATIN SMALL LETTER LONG S, whose simple case
// folding is "s" (the only non-ASCII letter that folds onto these names).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

qm::Result<Control> DecodeControl(std::string_view text) {
  static const qm::Error kBad = qm::Error::New("bad relay control message", qm::ErrorKind::kRelayProtocol);
  // The same JSON type as the rest of the core, so its parser is linked once.
  // Of two keys that name one field, the one later in byte order wins.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return kBad;
  Control c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return kBad;
  qm::Error typeErr;
  for (const auto& [key, value] : doc.items()) {
    std::string folded = foldKey(key);
    std::string* field = nullptr;
    if (folded == "type") {
      field = &c.Type;
    } else if (folded == "role") {
      field = &c.Role;
    } else if (folded == "reason") {
      field = &c.Reason;
    }
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      // A wrong type does not stop the other fields from being filled, but
      // the message as a whole is refused.
      typeErr = kBad;
      continue;
    }
    *field = value.get<std::string>();
  }
  if (typeErr) return typeErr;
  return c;
}

}  // namespace core
