// Pin persistence: the "korvex.pins" record that keeps the trust store's pins across page loads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Pin name ("room:" + room) to pin text, as the trust store's Load takes them.
using PinMap = std::map<std::string, std::string>;

inline constexpr std::string_view PinRecordKey = "korvex.pins";

// Where the record lives. The browser's implementation is local storage; any
// failure of the storage reads as "no record", and a write it refuses (full or
// unavailable) returns false.
class PinStorage {
 public:
  virtual ~PinStorage() = default;
  virtual std::optional<std::string> GetItem(std::string_view key) = 0;
  virtual bool SetItem(std::string_view key, const std::string& value) = 0;
};

// The record's text as a map, or nothing when it is not a JSON object whose
// members are texts (null members count as empty texts, as do JSON null records).
std::optional<PinMap> DecodePinRecord(std::string_view text);

// Compact JSON, members in byte order of their names, with <, > and & written
// as \u003c, \u003e and \u0026 so the record is safe to paste into markup.
// Nothing when a text cannot be encoded (not UTF-8).
std::optional<std::string> EncodePinRecord(const PinMap& pins);

// The stored pins, or nothing when there is no readable record.
std::optional<PinMap> loadPins(PinStorage& storage);

// Adds or replaces one pin, re-reading the record first so that pins another
// page of this origin saved meanwhile survive. False when the pin could not be
// stored (the record cannot be encoded, or the storage refused the write): the
// caller tells the person, since trust on first use then forgets this peer.
bool savePin(PinStorage& storage, const std::string& name, const std::string& pin);

}  // namespace core
