// The relay's control message as the room join reads it: type, role and reason.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace core {

struct Control {
  std::string Type;
  std::string Role;
  std::string Reason;
};

// Decodes a control message: a JSON object whose keys match the three fields
// without regard to letter case; unknown keys are ignored, missing or null
// ones leave the field empty, and the JSON literal null gives an empty record.
// Anything else (not JSON, not an object, a field that is not a text) fails.
qm::Result<Control> DecodeControl(std::string_view text);

}  // namespace core
