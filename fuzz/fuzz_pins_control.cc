// Fuzzes the browser's stored pin record and the relay control message decoder.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/control.h"
#include "core/pins.h"
#include "securechannel/pinstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pins = core::DecodePinRecord(text)) {
    // Whatever decodes must encode, and decode again to the same map.
    auto again = core::EncodePinRecord(*pins);
    if (!again) __builtin_trap();
    auto back = core::DecodePinRecord(*again);
    if (!back || *back != *pins) __builtin_trap();
    // A stored pin names a fingerprint (19 characters) or is reported as unparseable.
    for (const auto& [room, pin] : *pins) {
      const std::string fp = securechannel::fingerprintOfHex(pin);
      if (fp.size() != 19 && fp != securechannel::UnparseablePin) __builtin_trap();
    }
  }
  (void)core::DecodeControl(text);
  return 0;
}
