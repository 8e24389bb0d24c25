// The room join's wait for the relay (socket open, control message, role), shared by the page core and the terminal peer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/wsconn.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace core {

// How long a join waits for its socket to open, and then for the relay's
// control message (the relay itself gives up on a lonely peer after 600 s).
inline constexpr rt::Duration kOpenLimit = std::chrono::seconds(10);
inline constexpr rt::Duration kControlLimit = std::chrono::seconds(600);

// The word before every failure the relay causes, as the user sees it
// ("relay: room is full").
inline constexpr std::string_view kRelayName = "relay";

// The reason of the relay's refusal when the room already holds two people.
inline constexpr std::string_view kRoomFullReason = "room is full";

// The relay's WebSocket address for a room: relay + "?room=" + the room with
// encodeURIComponent's escaping.
std::string RoomAddress(std::string_view relay, std::string_view room);

// encodeURIComponent: UTF-8 bytes percent-encoded except A-Z a-z 0-9 and
// - _ . ! ~ * ' ( ).
std::string EncodeURIComponent(std::string_view s);

// Waits until the socket opens (within kOpenLimit), calls waiting(), then
// waits for the relay's control message (within kControlLimit) and returns
// the role it assigns. A failure's text is the status detail the user sees:
// "timed out connecting to relay", "relay: " + the socket's failure or the
// relay's reason, or "bad relay control message"; its kind says which
// (kTimeout, kRelayGone, kRoomFull or kRelayRefused, kRelayProtocol). The
// role is not examined.
rt::Task<qm::Result<std::string>> AwaitPairing(wsConn& conn, std::function<void()> waiting);

}  // namespace core
