// Limits every layer must agree on.
#pragma once

#include <cstddef>

namespace qm {

// The longest message a conversation carries, in bytes: the channel's frame
// limit, the terminal peer's input limit and the page core's send limit.
// (The page's own check, MAX_MESSAGE_BYTES in web/src/app/controller.js, is
// held to it by the browser tests.)
inline constexpr size_t kMaxMessageBytes = 1048576;

}  // namespace qm
