// Builds without the built-in asset tree serve ./web/static instead.
#include "relay/embedded.h"

namespace relay {

const bool kHaveEmbeddedTree = false;

std::span<const EmbeddedEntry> EmbeddedEntries() { return {}; }

}  // namespace relay
