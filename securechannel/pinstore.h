// Trust on first use: the PinStore interface and the in-memory store that pins server identities by name.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "securechannel/identity.h"

namespace securechannel {

// True exactly when the call created a new pin.
using FirstUse = bool;

// What the client side of the handshake consults when it trusts on first use.
class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual qm::Result<FirstUse> CheckOrPin(const std::string& name, const PublicIdentity& identity) = 0;
};

// "securechannel: empty trust store name".
const qm::Error& ErrEmptyTrustStoreName();

// The text shown in place of a fingerprint when a stored pin does not decode.
inline constexpr std::string_view UnparseablePin = "unparseable-pin";

// Pins held in memory as lowercase hexadecimal of the public encoding (3208
// characters for a valid identity). Persistence is the owner's business via
// OnPin and Load.
class MemoryPinStore final : public PinStore {
 public:
  MemoryPinStore() = default;

  // Replaces every pin with a copy of pins, taken as given (not validated).
  void Load(const std::map<std::string, std::string>& pins);

  // First identity under a name is pinned (true); the same one again passes
  // (false); a different one is refused with the IDENTITY CHANGED error and
  // the pin stays. The name is checked before the identity.
  qm::Result<FirstUse> CheckOrPin(const std::string& name, const PublicIdentity& identity) override;

  // Called with (name, pin) for every new pin, while the store's lock is
  // held: it must not call back into this store. Set it before sharing the store.
  std::function<void(const std::string& name, const std::string& pin)> OnPin;

 private:
  std::mutex mu;
  std::map<std::string, std::string> pins;
};

std::shared_ptr<MemoryPinStore> NewMemoryPinStore();

// The pin text of an identity: lowercase hexadecimal of marshalBinary().
std::string pinOf(const PublicIdentity& identity);
// The fingerprint of a stored pin, or "unparseable-pin" when the text is not
// hexadecimal (either case) or not a valid public-identity encoding.
std::string fingerprintOfHex(std::string_view pin);

}  // namespace securechannel
