// Pin persistence: decoding and encoding the "korvex.pins" record.
#include "core/pins.h"

#include <nlohmann/json.hpp>

namespace core {

std::optional<PinMap> DecodePinRecord(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  PinMap pins;
  if (doc.is_null()) return pins;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null()) {
      pins[name] = std::string();
    } else if (value.is_string()) {
      pins[name] = value.get_ref<const std::string&>();
    } else {
      return std::nullopt;
    }
  }
  return pins;
}

std::optional<std::string> EncodePinRecord(const PinMap& pins) {
  std::string compact;
  try {
    // std::map iterates its names in byte order, and so does the object.
    nlohmann::json doc(pins);
    compact = doc.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Outside texts a compact object of texts holds only structural characters,
  // so every <, > or & here is inside a text.
  std::string out;
  out.reserve(compact.size());
  for (char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<PinMap> loadPins(PinStorage& storage) {
  std::optional<std::string> text = storage.GetItem(PinRecordKey);
  if (!text) return std::nullopt;
  return DecodePinRecord(*text);
}

bool savePin(PinStorage& storage, const std::string& name, const std::string& pin) {
  PinMap pins = loadPins(storage).value_or(PinMap{});
  pins[name] = pin;
  std::optional<std::string> text = EncodePinRecord(pins);
  if (!text) return false;
  return storage.SetItem(PinRecordKey, *text);
}

}  // namespace core
