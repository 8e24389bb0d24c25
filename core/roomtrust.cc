// Trust decisions of a room conversation: the room's pin checked in both roles, never the local identity pinned.
#include "core/roomtrust.h"

#include "common/text.h"

#include <utility>

#include "core/text.h"
#include "securechannel/pinstore.h"

namespace core {

namespace sc = securechannel;

namespace {

// The room's pins, minus the local identity. A peer that presents the local
// identity has proved it holds its signing key, so it is this identity's own
// other tab: it passes here unpinned and is refused after the handshake.
// Checking it against the room's pin instead would report a changed identity
// where the truth is a self-connection, and pinning it would refuse the real
// peer forever after.
class roomPinStore final : public sc::PinStore {
 public:
  roomPinStore(sc::PublicIdentity local, std::shared_ptr<sc::MemoryPinStore> pins)
      : local_(std::move(local)), pins_(std::move(pins)) {}

  qm::Result<sc::FirstUse> CheckOrPin(const std::string& name, const sc::PublicIdentity& identity) override {
    if (identity == local_) return sc::FirstUse{false};
    return pins_->CheckOrPin(name, identity);
  }

 private:
  sc::PublicIdentity local_;
  std::shared_ptr<sc::MemoryPinStore> pins_;
};

}  // namespace

std::shared_ptr<RoomTrust> RoomTrust::Configure(sc::Config& cfg, std::string_view role, const std::string& room,
                                                const std::string& expected, std::shared_ptr<PinStorage> storage) {
  if (role != "client" && role != "server") return nullptr;
  std::shared_ptr<RoomTrust> trust(new RoomTrust(expected));
  if (!expected.empty()) {
    if (role == "client") {
      cfg.ExpectedServerFingerprint = expected;
    } else {
      cfg.Authorize = [expected](const sc::PublicIdentity& client) -> qm::Error {
        // Fingerprints are ASCII, so ASCII case folding is full Unicode folding here.
        if (qm::EqualFoldASCII(client.Fingerprint(), expected)) return qm::Error();
        return qm::Error::New(std::string(ClientMismatchText), qm::ErrorKind::kIdentityChanged);
      };
    }
    return trust;
  }

  auto pins = sc::NewMemoryPinStore();
  pins->Load(loadPins(*storage).value_or(PinMap{}));
  // The store holds its lock around this callback; it touches only the
  // storage and this record's flags. The weak reference keeps the store from
  // owning the record that the caller reads afterwards.
  pins->OnPin = [storage, weak = std::weak_ptr<RoomTrust>(trust)](const std::string& name, const std::string& pin) {
    if (savePin(*storage, name, pin)) return;
    if (std::shared_ptr<RoomTrust> t = weak.lock()) {
      t->pinNotSaved_ = true;
      t->pinsStored_ = loadPins(*storage).value_or(PinMap{}).size();
    }
  };
  auto store = std::make_shared<roomPinStore>(cfg.Identity->Public(), std::move(pins));
  const std::string name = std::string(PinNamePrefix) + room;
  if (role == "client") {
    cfg.TrustStore = store;
    cfg.ServerName = name;
    cfg.OnServerPin = [](const std::string&, const sc::PublicIdentity&, sc::FirstUse) {};
  } else {
    // The same check the client role makes in the handshake, made here on
    // the authenticated client before s2: an error refuses it, and the
    // handshake reports it wrapped as a policy refusal.
    cfg.Authorize = [store, name](const sc::PublicIdentity& client) -> qm::Error {
      qm::Result<sc::FirstUse> first = store->CheckOrPin(name, client);
      return first.ok() ? qm::Error() : first.error();
    };
  }
  return trust;
}

bool IsSelfConnection(const sc::Channel& ch, const sc::Identity& local) {
  return ch.PeerFingerprint() == local.Fingerprint();
}

}  // namespace core
