// What the room tests share: a browser's local storage in memory, and three fixed people.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pins.h"
#include "securechannel/tests/channel_testing.h"

namespace core::testing {

// One browser's local storage, holding the pin record; `full` refuses writes.
class MemoryStorage final : public PinStorage {
 public:
  std::optional<std::string> item;
  bool full = false;
  std::optional<std::string> GetItem(std::string_view) override { return item; }
  bool SetItem(std::string_view, const std::string& value) override {
    if (full) return false;
    item = value;
    return true;
  }
  PinMap Pins() { return loadPins(*this).value_or(PinMap{}); }
};

// The same three identities in every run.
inline const std::shared_ptr<const securechannel::Identity>& Alice() {
  static const auto id = securechannel::testing::FixedIdentity(11);
  return id;
}
inline const std::shared_ptr<const securechannel::Identity>& Bob() {
  static const auto id = securechannel::testing::FixedIdentity(12);
  return id;
}
inline const std::shared_ptr<const securechannel::Identity>& Mallory() {
  static const auto id = securechannel::testing::FixedIdentity(13);
  return id;
}

}  // namespace core::testing
