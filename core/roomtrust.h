// Trust decisions of a room conversation in either handshake role: pins by room, the expected fingerprint, self-connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/pins.h"
#include "securechannel/channel.h"
#include "securechannel/config.h"
#include "securechannel/identity.h"

namespace core {

// Pin names of rooms: "room:" followed by the trimmed room name.
inline constexpr std::string_view PinNamePrefix = "room:";

// The server role's refusal when an expected fingerprint was given and the client's differs.
inline constexpr std::string_view ClientMismatchText = "client fingerprint does not match the expected value";

// A peer that proved it holds the local identity: the same person in another tab or window.
inline constexpr std::string_view SelfConnectionText =
    "Connected to yourself — this conversation is already open in another tab or window of this browser. "
    "Send the link to the other person and have them open it on their device.";

// The trust settings of one room conversation, shared by the browser core and
// the native peer so that both check pins the same way whichever role the
// relay hands them.
//
// The relay picks the roles, so a check made only as client would be skipped
// by a relay that makes the pinning party wait: the peer is therefore checked
// against the room's pin as client (the store of the handshake) and as server
// (through Authorize, before s2) alike, and pinned on first use in both.
// A peer presenting the local identity is never pinned: it can only be this
// identity's own other tab, which IsSelfConnection then refuses after the
// handshake; pinning it would lock the real peer out of the room for good.
class RoomTrust {
 public:
  // Fills the trust fields of cfg for a conversation in `room` (already
  // trimmed) in `role` ("client" or "server"). cfg.Identity must be set.
  // With a non-empty `expected` (already trimmed and lower-cased) the peer
  // must have that fingerprint and no pin is read or written; otherwise the
  // room's pin is loaded from `storage` and new pins are saved there.
  // Nothing for a role that is neither "client" nor "server".
  static std::shared_ptr<RoomTrust> Configure(securechannel::Config& cfg, std::string_view role,
                                              const std::string& room, const std::string& expected,
                                              std::shared_ptr<PinStorage> storage);

  // The trust word of the "peer" event: "verified" when the peer was checked
  // against a fingerprint the user gave, "tofu" when against the room's pin.
  std::string_view TrustWord() const { return expected_.empty() ? "tofu" : "verified"; }

  // True when this conversation pinned its peer but the storage refused the
  // record (full or unavailable): the pin holds for this session only, and
  // the person should be told that trust on first use will not remember it.
  bool PinNotSaved() const { return pinNotSaved_; }
  // How many pins the record held when the save failed.
  size_t PinsStored() const { return pinsStored_; }

 private:
  explicit RoomTrust(std::string expected) : expected_(std::move(expected)) {}
  std::string expected_;
  bool pinNotSaved_ = false;
  size_t pinsStored_ = 0;
};

// True when the channel's peer is the local identity.
bool IsSelfConnection(const securechannel::Channel& ch, const securechannel::Identity& local);

}  // namespace core
