// The in-memory trust-on-first-use store and the IDENTITY CHANGED refusal.
#include "securechannel/pinstore.h"

#include <optional>

#include "common/format.h"
#include "common/text.h"

namespace securechannel {

namespace {

// Remembers the first public identity seen under a name, as hexadecimal text, and refuses a
// different one later. CheckOrPin encodes the presented identity with pinOf and compares it as
// text with the stored pin, under the mutex that Load also takes. A stored pin is decoded only to
// show its fingerprint in the refusal, so a pin that does not decode still blocks its name.
std::optional<Bytes> decodeHex(std::string_view text) {
  // An odd length cannot be whole bytes, and the even length also keeps text[i + 1] in range
  // below.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = qm::HexDigitValue(text[i]);
    const int lo = qm::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The first digit is the high half: "5e" gives 5 << 4 | 14 = 94.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

qm::Error identityChanged(const std::string& name, const std::string& pinned, const std::string& presented) {
  return qm::Error::New("securechannel: IDENTITY CHANGED for " + qm::Quote(name) + " \u2014 pinned " + pinned +
                        ", presented " + presented +
                            "; refusing to connect (possible man-in-the-middle; verify out of band)",
                        qm::ErrorKind::kIdentityChanged);
}

}  // namespace

const qm::Error& ErrEmptyTrustStoreName() {
  static const qm::Error err = qm::Error::New("securechannel: empty trust store name");
  return err;
}

std::string pinOf(const PublicIdentity& identity) { return qm::HexEncode(identity.marshalBinary()); }

std::string fingerprintOfHex(std::string_view pin) {
  const auto raw = decodeHex(pin);
  if (!raw) {
    return std::string(UnparseablePin);
  }
  auto parsed = unmarshalPublicIdentity(*raw);
  if (!parsed.ok()) {
    return std::string(UnparseablePin);
  }
  return parsed->Fingerprint();
}

std::shared_ptr<MemoryPinStore> NewMemoryPinStore() { return std::make_shared<MemoryPinStore>(); }

void MemoryPinStore::Load(const std::map<std::string, std::string>& newPins) {
  std::lock_guard<std::mutex> lock(mu);
  pins = newPins;
}

qm::Result<FirstUse> MemoryPinStore::CheckOrPin(const std::string& name, const PublicIdentity& identity) {
  if (name.empty()) {
    return ErrEmptyTrustStoreName();
  }
  if (!identity.valid()) {
    return ErrInvalidPeerKeyMaterial();
  }
  const std::string pin = pinOf(identity);
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = pins.find(name); it != pins.end()) {
    if (it->second == pin) {
      return FirstUse{false};
    }
    return identityChanged(name, fingerprintOfHex(it->second), identity.Fingerprint());
  }
  // The pin is stored before OnPin runs and the lock is still held, so callbacks arrive in the
  // order the pins were made.
  pins.emplace(name, pin);
  if (OnPin) {
    OnPin(name, pin);
  }
  return FirstUse{true};
}

}  // namespace securechannel
