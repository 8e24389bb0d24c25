// The web asset tree built into the executable, stored under "embedded/".
#pragma once

#include "relay/assetfs.h"

#include <span>

namespace relay {

// Whether this build carries the tree. A build made before the assets were
// assembled found none and carries none: the relay then serves ./web/static.
extern const bool kHaveEmbeddedTree;

// The stored entries, names relative to the tree's top ("embedded/app.html").
std::span<const EmbeddedEntry> EmbeddedEntries();

}  // namespace relay
