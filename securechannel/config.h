// The caller's configuration of a secure-channel handshake and of the channel it creates.
#pragma once

#include <botan_all.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/limits.h"
#include "runtime/clock.h"
#include "securechannel/identity.h"
#include "securechannel/pinstore.h"

namespace securechannel {

inline constexpr int64_t DefaultMaxFrame = static_cast<int64_t>(qm::kMaxMessageBytes);
inline constexpr int64_t DefaultPadTo = 256;
inline constexpr rt::Duration DefaultHandshakeTimeout = std::chrono::seconds(15);

// Read-only input of Client and Server; they work on a defaulted copy
// (withDefaults) and never change the caller's record.
struct Config {
  // The local long-term identity; required. May be shared by concurrent handshakes.
  std::shared_ptr<const securechannel::Identity> Identity;
  // Client only: consulted by trust on first use, unless
  // ExpectedServerFingerprint is set or InsecureSkipVerify is true.
  std::shared_ptr<PinStore> TrustStore;
  // Client only: the name under which the server is pinned; empty means the
  // text of the stream's RemoteAddr.
  std::string ServerName;
  // Client only: the exact fingerprint the server must have (compared byte
  // for byte: no trimming, no case folding). When set the store is not used.
  std::string ExpectedServerFingerprint;
  // Client only: accept any server that authenticates.
  bool InsecureSkipVerify = false;
  // Client only: told (name, server, first use) after a successful store check.
  std::function<void(const std::string& name, const PublicIdentity& server, FirstUse firstUse)> OnServerPin;
  // Client only: a check of the authenticated server that comes before the
  // trust decision (so a refused server is never pinned) and before anything
  // about the client is sent; an error refuses it and is returned unchanged.
  std::function<qm::Error(const PublicIdentity& server)> CheckServer;
  // Server only: policy on the authenticated client; an error refuses it.
  std::function<qm::Error(const PublicIdentity& client)> Authorize;
  // Largest transport message; 0 or less means DefaultMaxFrame.
  int64_t MaxFrame = 0;
  // Padding bucket of transport frames; 0 or less means DefaultPadTo, 1 turns padding off.
  int64_t PadTo = 0;
  // Deadline of the whole handshake, key confirmation included; 0 or less
  // means DefaultHandshakeTimeout. Measured on the current scheduler's clock.
  rt::Duration HandshakeTimeout{0};
  // The highest room-extension version to offer (client) or accept (server);
  // 0 speaks the plain protocol, byte for byte. See securechannel/extension.h.
  uint8_t Extensions = 0;
  // Source of the ephemeral keys and encapsulation randomness; absent means
  // the system's cryptographic random source.
  std::shared_ptr<Botan::RandomNumberGenerator> Rand;
};

}  // namespace securechannel
