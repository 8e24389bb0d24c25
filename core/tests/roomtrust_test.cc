// Tests of a room's trust decisions through whole handshakes: pins checked in both roles, self-connections never pinned.
#include "core/roomtrust.h"

#include <gtest/gtest.h>

#include <optional>

#include "securechannel/handshake.h"
#include "securechannel/pinstore.h"
#include "core/tests/room_testing.h"

namespace core {
namespace {

namespace sc = securechannel;
using testing::Alice;
using testing::Bob;
using testing::Mallory;
using testing::MemoryStorage;

// One side of a conversation: who, in which role, with which storage and expected fingerprint.
struct Peer {
  std::shared_ptr<const sc::Identity> id;
  std::string role;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::string expected;
  // Set to build the configuration by hand instead (a peer that pins differently).
  std::optional<sc::Config> plain;

  sc::Config cfg;
  std::shared_ptr<RoomTrust> trust;
  std::optional<qm::Result<std::unique_ptr<sc::Channel>>> result;

  std::string Err() const { return result && !result->ok() ? result->error().Message() : ""; }
  bool Ok() const { return result && result->ok(); }
};

// Runs both sides' handshakes over an in-memory pipe in the room "r".
void Converse(Peer& a, Peer& b) {
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  auto [ca, cb] = rt::NewPipe({.addr = "relay"});
  std::shared_ptr<rt::Stream> sa = std::move(ca), sb = std::move(cb);
  for (Peer* p : {&a, &b}) {
    if (p->plain) {
      p->cfg = *p->plain;
    } else {
      p->cfg = sc::Config{};
      p->cfg.Identity = p->id;
      p->trust = RoomTrust::Configure(p->cfg, p->role, "r", p->expected, p->storage);
      ASSERT_NE(p->trust, nullptr);
    }
  }
  auto run = [](Peer& p, std::shared_ptr<rt::Stream> s) -> rt::Task<void> {
    // One co_await per statement: GCC 12 miscompiles co_await inside a conditional expression.
    if (p.role == "client") {
      p.result.emplace(co_await sc::Client(s, &p.cfg));
    } else {
      p.result.emplace(co_await sc::Server(s, &p.cfg));
    }
  };
  sched.Spawn(run(a, sa));
  sched.Spawn(run(b, sb));
  sched.RunFor(std::chrono::seconds(60));
  ASSERT_TRUE(a.result && b.result) << "both handshakes must end";
}

std::string IdentityChanged(const sc::Identity& pinned, const sc::Identity& presented) {
  return "securechannel: IDENTITY CHANGED for \"room:r\" — pinned " + pinned.Fingerprint() + ", presented " +
         presented.Fingerprint() + "; refusing to connect (possible man-in-the-middle; verify out of band)";
}

TEST(RoomTrust, FirstContactPinsThePeerInEitherRole) {
  for (std::string role : {"client", "server"}) {
    SCOPED_TRACE(role);
    Peer a{Alice(), role};
    Peer b{Bob(), role == "client" ? "server" : "client"};
    Converse(a, b);
    ASSERT_TRUE(a.Ok()) << a.Err();
    ASSERT_TRUE(b.Ok()) << b.Err();
    EXPECT_EQ(a.storage->Pins(), (PinMap{{"room:r", sc::pinOf(Bob()->Public())}}));
    EXPECT_EQ(b.storage->Pins(), (PinMap{{"room:r", sc::pinOf(Alice()->Public())}}));
    EXPECT_EQ(a.trust->TrustWord(), "tofu");
    EXPECT_FALSE(a.trust->PinNotSaved());

    // The same peer again, roles swapped: the pin made in one role holds in the other.
    Peer again{Alice(), b.role, a.storage};
    Peer bob{Bob(), a.role, b.storage};
    Converse(again, bob);
    EXPECT_TRUE(again.Ok()) << again.Err();
    EXPECT_TRUE(bob.Ok()) << bob.Err();
  }
}

// The relay picks who waits: whichever role it hands the party that holds
// the pin, a different identity is refused before the session exists.
TEST(RoomTrust, ADifferentPeerIsRefusedInEitherRole) {
  for (std::string role : {"client", "server"}) {
    SCOPED_TRACE(role);
    auto storage = std::make_shared<MemoryStorage>();
    storage->item = EncodePinRecord({{"room:r", sc::pinOf(Bob()->Public())}});
    const std::string before = *storage->item;
    Peer a{Alice(), role, storage};
    Peer m{Mallory(), role == "client" ? "server" : "client"};
    Converse(a, m);
    EXPECT_FALSE(a.Ok());
    EXPECT_FALSE(m.Ok());
    if (role == "client") {
      EXPECT_EQ(a.Err(), IdentityChanged(*Bob(), *Mallory()));
    } else {
      EXPECT_EQ(a.Err(), "securechannel: client rejected by policy: " + IdentityChanged(*Bob(), *Mallory()));
      // Refused before s2: the client never gets its keys.
      EXPECT_EQ(m.Err(), "securechannel: reading handshake: EOF");
    }
    EXPECT_EQ(storage->item, before) << "the pin stays as it was";
  }
}

// The server's check changes nothing on the wire: it still pairs with a
// client that does not pin at all, and a pinning client with a server that
// does not check.
TEST(RoomTrust, PeersThatDoNotPinStillPair) {
  sc::Config noPins;
  noPins.Identity = Bob();
  noPins.InsecureSkipVerify = true;
  {
    Peer a{Alice(), "server"};
    Peer b{Bob(), "client"};
    b.plain = noPins;
    Converse(a, b);
    EXPECT_TRUE(a.Ok()) << a.Err();
    EXPECT_TRUE(b.Ok()) << b.Err();
    EXPECT_EQ(a.storage->Pins().size(), 1u);
  }
  {
    Peer a{Alice(), "client"};
    Peer b{Bob(), "server"};
    b.plain = sc::Config{};
    b.plain->Identity = Bob();
    Converse(a, b);
    EXPECT_TRUE(a.Ok()) << a.Err();
    EXPECT_TRUE(b.Ok()) << b.Err();
  }
}

// Opening one's own link in a second tab: both handshakes complete (each
// side proved it holds the identity), nothing is pinned, and the session is
// refused as a self-connection afterwards, even in a room already pinned to
// the real peer.
TEST(RoomTrust, ASelfConnectionIsNeverPinned) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "room pinned to Bob" : "no pin");
    auto storage = std::make_shared<MemoryStorage>();
    if (pinned) storage->item = EncodePinRecord({{"room:r", sc::pinOf(Bob()->Public())}});
    const std::optional<std::string> before = storage->item;
    Peer a{Alice(), "server", storage};
    Peer b{Alice(), "client", storage};
    Converse(a, b);
    ASSERT_TRUE(a.Ok()) << a.Err();
    ASSERT_TRUE(b.Ok()) << b.Err();
    EXPECT_TRUE(IsSelfConnection(*a.result->value(), *Alice()));
    EXPECT_TRUE(IsSelfConnection(*b.result->value(), *Alice()));
    EXPECT_EQ(storage->item, before);

    // The real peer is still welcome afterwards.
    Peer a2{Alice(), "client", storage};
    Peer bob{Bob(), "server"};
    Converse(a2, bob);
    EXPECT_TRUE(a2.Ok()) << a2.Err();
    EXPECT_FALSE(IsSelfConnection(*a2.result->value(), *Alice()));
  }
}

TEST(RoomTrust, AnExpectedFingerprintReplacesThePin) {
  struct Case {
    std::string role;
    std::string expected;
    std::string err;  // "" = success
  };
  // Normalised by the caller (trimmed, lower case); the server compares
  // without regard to case, the client exactly.
  const std::string bob = Bob()->Fingerprint();
  const Case cases[] = {
      {"client", bob, ""},
      {"server", bob, ""},
      {"client", Mallory()->Fingerprint(),
       "securechannel: server fingerprint " + bob + " does not match expected " + Mallory()->Fingerprint()},
      {"server", Mallory()->Fingerprint(),
       "securechannel: client rejected by policy: client fingerprint does not match the expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.expected);
    auto storage = std::make_shared<MemoryStorage>();
    storage->item = EncodePinRecord({{"room:r", sc::pinOf(Mallory()->Public())}});
    const std::string before = *storage->item;
    Peer a{Alice(), c.role, storage, c.expected};
    Peer b{Bob(), c.role == "client" ? "server" : "client"};
    Converse(a, b);
    EXPECT_EQ(a.Err(), c.err);
    EXPECT_EQ(a.trust->TrustWord(), "verified");
    EXPECT_EQ(storage->item, before) << "the pin is neither consulted nor written";
  }
}

TEST(RoomTrust, APinTheStorageRefusesIsReported) {
  for (std::string role : {"client", "server"}) {
    SCOPED_TRACE(role);
    auto storage = std::make_shared<MemoryStorage>();
    storage->item = EncodePinRecord({{"room:p", "00"}, {"room:q", "11"}});
    storage->full = true;
    Peer a{Alice(), role, storage};
    Peer b{Bob(), role == "client" ? "server" : "client"};
    Converse(a, b);
    EXPECT_TRUE(a.Ok()) << "the conversation goes on: " << a.Err();
    EXPECT_TRUE(a.trust->PinNotSaved());
    EXPECT_EQ(a.trust->PinsStored(), 2u);
  }
}

TEST(RoomTrust, UnknownRolesGetNoConfiguration) {
  for (const char* role : {"", "Client", "observer"}) {
    sc::Config cfg;
    cfg.Identity = Alice();
    EXPECT_EQ(RoomTrust::Configure(cfg, role, "r", "", std::make_shared<MemoryStorage>()), nullptr) << role;
  }
}

}  // namespace
}  // namespace core
