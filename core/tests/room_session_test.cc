// Tests of the room conversation both clients run: two sessions over an in-memory relay, their reports, and the kind of each failure.
#include "core/room_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/invite.h"
#include "core/roomtrust.h"
#include "runtime/scheduler.h"
#include "securechannel/pinstore.h"
#include "core/tests/room_testing.h"

namespace core {
namespace {

namespace sc = securechannel;
using namespace std::chrono_literals;
using testing::Alice;
using testing::Bob;
using testing::Mallory;
using testing::MemoryStorage;

// The relay between two sockets: binary messages are passed on as they are
// sent, and a close ends both sides, as the relay does for a pair.
struct Link {
  wsConn* ends[2] = {nullptr, nullptr};
  // What the relay does to each message from side `from` (nullptr: nothing).
  std::function<void(int from, std::vector<uint8_t>&)> filter;
  bool closed = false;
  void Close() {
    if (std::exchange(closed, true)) return;
    for (wsConn* c : ends) c->onClose();
  }
};

class LinkedSocket final : public BrowserSocket {
 public:
  LinkedSocket(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
  void Send(std::span<const uint8_t> p) override {
    if (link_->closed) return;
    std::vector<uint8_t> m(p.begin(), p.end());
    if (link_->filter) link_->filter(side_, m);
    link_->ends[1 - side_]->onBinary(std::move(m));
  }
  void Close() override { link_->Close(); }

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

// Every report of one session, as one line each.
class Recorder final : public RoomEvents {
 public:
  std::vector<std::string> lines;
  std::optional<RoomPeer> peer;
  void Waiting() override { lines.push_back("waiting"); }
  void Paired(std::string_view role) override { lines.push_back("paired " + std::string(role)); }
  void Secured(const RoomPeer& p) override {
    peer = p;
    lines.push_back("secured");
  }
  void Received(std::string_view text) override { lines.push_back("in " + std::string(text)); }
  void Sent(std::string_view text) override { lines.push_back("out " + std::string(text)); }
  void ReceiveEnded(const qm::Error& why) override {
    lines.push_back("ended " + std::string(qm::ErrorKindName(why.Kind())));
    endedWith = why;
  }
  void LinkChecked(LinkCheck r) override { links.push_back(r); }
  void Extensions(bool yes) override { extensions.push_back(yes); }
  std::vector<LinkCheck> links;
  std::vector<bool> extensions;
  qm::Error endedWith;
};

struct Side {
  std::shared_ptr<const sc::Identity> id;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::string expected;
  std::string control;  // what the relay says to this side once both are there
  RoomInvite invite;
  uint8_t extensions = sc::ExtensionVersion;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<RoomSession> session;
  std::shared_ptr<wsConn> conn;
  std::optional<qm::Error> result;
};

std::string Paired(const char* role) { return std::string(R"({"type":"paired","role":")") + role + "\"}"; }

// Two sessions in room "r" over one link: both sockets open, then the relay
// pairs them with each side's control message. `during` runs once both are
// paired and the scheduler has run.
class Pair {
 public:
  rt::VirtualClock clock;
  rt::Scheduler sched{clock};
  std::shared_ptr<Link> link = std::make_shared<Link>();
  Side a, b;

  Pair(std::shared_ptr<const sc::Identity> ida, std::shared_ptr<const sc::Identity> idb) {
    a.id = std::move(ida);
    b.id = std::move(idb);
    a.control = Paired("client");
    b.control = Paired("server");
  }

  // Makes both sessions (once), with the sides' settings as they are now.
  void Prepare() {
    if (a.session) return;
    int i = 0;
    for (Side* s : {&a, &b}) {
      s->conn = std::make_shared<wsConn>(std::make_unique<LinkedSocket>(link, i));
      link->ends[i++] = s->conn.get();
      RoomSettings settings{s->id, nullptr, "r", s->expected, s->storage, s->invite, s->extensions};
      s->session = std::make_shared<RoomSession>(std::move(settings), s->rec);
    }
  }

  void Start() {
    Prepare();
    for (Side* s : {&a, &b}) {
      sched.Spawn([](Side* sd) -> rt::Task<void> { sd->result = co_await sd->session->Run(sd->conn); }(s));
    }
    for (Side* s : {&a, &b}) s->conn->onOpen();
    sched.RunReady();
    for (Side* s : {&a, &b}) s->conn->onText(s->control);
    Settle();
  }

  void Settle() { sched.RunFor(30s); }
};


TEST(RoomSession, TextsGoBothWaysInOrderAndTheEndIsReported) {
  Pair p(Alice(), Bob());
  p.Prepare();
  // Queued before the conversation is secured: sent once it is, in order.
  ASSERT_FALSE(p.a.session->Send("one")) << "a session takes texts before it runs";
  ASSERT_FALSE(p.a.session->Send("two"));
  p.Start();
  ASSERT_FALSE(p.b.session->Send("three"));
  p.Settle();
  EXPECT_EQ(p.a.rec->lines, (std::vector<std::string>{"waiting", "paired client", "secured", "out one", "out two", "in three"}));
  EXPECT_EQ(p.b.rec->lines, (std::vector<std::string>{"waiting", "paired server", "secured", "in one", "in two", "out three"}));
  ASSERT_TRUE(p.a.rec->peer && p.b.rec->peer);
  EXPECT_EQ(p.a.rec->peer->fingerprint, Bob()->Fingerprint());
  EXPECT_EQ(p.a.rec->peer->role, "client");
  EXPECT_EQ(p.a.rec->peer->trustWord, "tofu");
  EXPECT_EQ(p.a.rec->peer->pin, PinState::kNew);
  EXPECT_EQ(p.a.session->stage(), RoomSession::Stage::kSecured);

  // Alice leaves: Bob hears the end, and both runs return without an error.
  p.sched.Spawn(p.a.session->Close());
  p.Settle();
  ASSERT_TRUE(p.a.result && p.b.result);
  EXPECT_FALSE(*p.a.result) << p.a.result->Message();
  EXPECT_FALSE(*p.b.result) << p.b.result->Message();
  EXPECT_EQ(p.b.rec->lines.back(), "ended transport");
  EXPECT_TRUE(p.b.session->PeerGone());
}

// The page lets go of a session as it closes it (korvexDisconnect): the
// close and the receive loop's end must not need anyone else to hold it.
TEST(RoomSession, ClosingASessionNobodyElseHoldsReportsItsEnd) {
  Pair p(Alice(), Bob());
  p.Start();
  ASSERT_EQ(p.a.session->stage(), RoomSession::Stage::kSecured);
  std::weak_ptr<RoomSession> gone = p.a.session;
  p.sched.Spawn(std::exchange(p.a.session, nullptr)->Close());
  p.Settle();
  EXPECT_TRUE(gone.expired()) << "nothing keeps a closed session alive";
  ASSERT_TRUE(p.a.result.has_value());
  EXPECT_FALSE(*p.a.result);
  EXPECT_TRUE(p.a.rec->lines.back().starts_with("ended")) << p.a.rec->lines.back();
  EXPECT_EQ(p.b.rec->lines.back(), "ended transport");
}

TEST(RoomSession, FinishSendsWhatIsQueuedThenReturns) {
  Pair p(Alice(), Bob());
  p.Prepare();
  ASSERT_FALSE(p.a.session->Send("last words"));
  p.a.session->Finish();
  p.Start();
  ASSERT_TRUE(p.a.result.has_value()) << "Run returns once the queue is sent";
  EXPECT_FALSE(*p.a.result);
  EXPECT_EQ(p.a.session->Unsent(), 0u);
  EXPECT_EQ(p.b.rec->lines.back(), "in last words");
  EXPECT_FALSE(p.b.result.has_value()) << "the peer's conversation goes on";
}

TEST(RoomSession, AKnownPeerIsSecuredAgainWithItsPin) {
  auto aliceStorage = std::make_shared<MemoryStorage>();
  for (PinState want : {PinState::kNew, PinState::kKnown}) {
    Pair p(Alice(), Bob());
    p.a.storage = aliceStorage;
    p.Start();
    ASSERT_TRUE(p.a.rec->peer);
    EXPECT_EQ(p.a.rec->peer->pin, want);
  }
  Pair p(Alice(), Bob());
  p.a.expected = Bob()->Fingerprint();
  p.Start();
  ASSERT_TRUE(p.a.rec->peer);
  EXPECT_EQ(p.a.rec->peer->pin, PinState::kNone);
  EXPECT_EQ(p.a.rec->peer->trustWord, "verified");
}

TEST(RoomSession, TooLargeATextIsRefusedAndTheConversationGoesOn) {
  Pair p(Alice(), Bob());
  p.Start();
  qm::Error err = p.a.session->Send(std::string(qm::kMaxMessageBytes + 1, 'x'));
  EXPECT_EQ(err.Kind(), qm::ErrorKind::kTooLarge);
  ASSERT_FALSE(p.a.session->Send(std::string(qm::kMaxMessageBytes, 'y')));
  p.Settle();
  EXPECT_EQ(p.b.rec->lines.back().size(), 3 + qm::kMaxMessageBytes) << "a text of exactly the limit arrives";
}

// Each failure before the conversation is secured, with the kind it carries
// for the page's rejoin and the terminal's exit status.
TEST(RoomSession, FailuresCarryTheirKind) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setUp;
    qm::ErrorKind kindA;
    std::string textA;  // a prefix of Alice's failure text
  };
  const Case cases[] = {
      {"the same identity on both sides", [](Pair& p) { p.b.id = Alice(); }, qm::ErrorKind::kSelfConnection,
       "Connected to yourself"},
      {"a different peer than the room's pin",
       [](Pair& p) {
         p.a.storage->item = EncodePinRecord({{"room:r", sc::pinOf(Bob()->Public())}});
         p.b.id = Mallory();
       },
       qm::ErrorKind::kIdentityChanged, "securechannel: IDENTITY CHANGED"},
      {"a different peer than expected, as server",
       [](Pair& p) {
         p.a.control = Paired("server");
         p.b.control = Paired("client");
         p.a.expected = Mallory()->Fingerprint();
       },
       qm::ErrorKind::kIdentityChanged, "securechannel: client rejected by policy: "},
      {"the peer leaves mid-handshake",
       [](Pair& p) { p.b.expected = Mallory()->Fingerprint(); },
       qm::ErrorKind::kTransport, "securechannel: reading handshake: EOF"},
      {"a role the join does not know", [](Pair& p) { p.a.control = Paired("observer"); }, qm::ErrorKind::kRelayProtocol,
       std::string(kUnknownRoleText)},
      {"the room is full", [](Pair& p) { p.a.control = R"({"type":"error","reason":"room is full"})"; },
       qm::ErrorKind::kRoomFull, "relay: room is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(Alice(), Bob());
    c.setUp(p);
    p.Start();
    ASSERT_TRUE(p.a.result.has_value());
    EXPECT_EQ(p.a.result->Kind(), c.kindA) << p.a.result->Message();
    EXPECT_TRUE(p.a.result->Message().starts_with(c.textA)) << p.a.result->Message();
    EXPECT_NE(p.a.session->stage(), RoomSession::Stage::kSecured);
    EXPECT_TRUE(p.a.conn->closed()) << "a failed join closes its socket";
  }
}

TEST(RoomSession, CancelReportsNothingMore) {
  Pair p(Alice(), Bob());
  p.Prepare();
  for (Side* s : {&p.a, &p.b}) {
    p.sched.Spawn([](Side* sd) -> rt::Task<void> { sd->result = co_await sd->session->Run(sd->conn); }(s));
  }
  p.a.conn->onOpen();
  p.sched.RunReady();
  p.a.session->Cancel();
  p.a.conn->onText(Paired("client"));
  p.Settle();
  ASSERT_TRUE(p.a.result.has_value());
  EXPECT_EQ(*p.a.result, ErrSessionCancelled());
  EXPECT_EQ(p.a.rec->lines, (std::vector<std::string>{"waiting"}));
  EXPECT_TRUE(p.a.conn->closed());
}

// ---- invitations ---------------------------------------------------------------

sc::SecretBytes Secret(uint8_t fill) { return sc::SecretBytes(kInviteSecretSize, fill); }

// Alice made the link; Bob opened it.
void Invite(Pair& p, const sc::SecretBytes& joinerSecret, Commitment joinerExpects) {
  p.a.invite = {RoomInvite::Side::kInviter, {}, Secret(7)};
  p.b.invite = {RoomInvite::Side::kJoiner, joinerExpects, joinerSecret};
}

TEST(RoomSession, AnInvitationVerifiesBothPeopleInEitherRole) {
  for (bool inviterIsClient : {true, false}) {
    SCOPED_TRACE(inviterIsClient ? "inviter is the client" : "inviter is the server");
    Pair p(Alice(), Bob());
    Invite(p, Secret(7), IdentityCommitment(Alice()->Public()));
    if (!inviterIsClient) std::swap(p.a.control, p.b.control);
    p.Start();
    EXPECT_EQ(p.a.rec->links, std::vector<LinkCheck>{LinkCheck::kProved});
    EXPECT_EQ(p.b.rec->links, std::vector<LinkCheck>{LinkCheck::kMatched});
    EXPECT_EQ(p.a.rec->extensions, std::vector<bool>{true});
    EXPECT_EQ(p.b.rec->extensions, std::vector<bool>{true});
    ASSERT_FALSE(p.b.session->Send("hello"));
    p.Settle();
    EXPECT_EQ(p.a.rec->lines.back(), "in hello");
  }
}

TEST(RoomSession, TheWrongPersonAtEitherEndOfAnInvitationIsCaught) {
  // The joiner finds someone else behind the link: refused before it says
  // who it is, in either role, and nothing is pinned.
  for (bool joinerIsClient : {true, false}) {
    SCOPED_TRACE(joinerIsClient ? "joiner is the client" : "joiner is the server");
    Pair p(Mallory(), Bob());
    Invite(p, Secret(7), IdentityCommitment(Alice()->Public()));
    if (joinerIsClient) std::swap(p.a.control, p.b.control);
    p.Start();
    ASSERT_TRUE(p.b.result.has_value());
    EXPECT_EQ(p.b.result->Kind(), qm::ErrorKind::kLinkMismatch) << p.b.result->Message();
    EXPECT_NE(p.b.result->Message().find(kLinkMismatchText), std::string::npos);
    EXPECT_TRUE(p.b.storage->Pins().empty()) << "nothing is pinned";
    EXPECT_TRUE(p.b.rec->links.empty());
  }
  // A joiner with the right inviter but a wrong secret (a link with one
  // character changed): the inviter ends the conversation.
  {
    Pair p(Alice(), Bob());
    Invite(p, Secret(8), IdentityCommitment(Alice()->Public()));
    p.Start();
    EXPECT_EQ(p.a.rec->endedWith.Kind(), qm::ErrorKind::kLinkMismatch);
    EXPECT_EQ(p.a.rec->endedWith.Message(), kLinkProofWrongText);
    EXPECT_TRUE(p.a.rec->links.empty()) << "never shown as verified";
  }
  // A peer without the link, or of an older app, or whose hello the relay
  // kept back: the inviter says it has not shown the link, never verified.
  struct Case {
    const char* name;
    std::function<void(Pair&)> setUp;
  };
  // A relay that takes the mark off the handshake line it carries from `from`.
  auto stripMarkFrom = [](int from) {
    return [from](int side, std::vector<uint8_t>& m) {
      const std::string mark = sc::extensionMark(sc::ExtensionVersion) + "\n";
      if (side == from && m.size() > mark.size() && std::equal(mark.rbegin(), mark.rend(), m.rbegin())) {
        m.erase(m.end() - static_cast<std::ptrdiff_t>(mark.size()), m.end() - 1);
      }
    };
  };
  const Case cases[] = {
      {"joiner opened the plain room", [](Pair& p) { p.b.invite = {}; }},
      {"the relay strips the offer", [&](Pair& p) { p.link->filter = stripMarkFrom(0); }},
      {"the relay strips the answer to an inviter that waits for a hello",
       [&](Pair& p) {
         std::swap(p.a.control, p.b.control);
         p.link->filter = stripMarkFrom(0);  // Alice's s1
       }},
      {"joiner speaks the plain protocol", [](Pair& p) { p.b.extensions = 0; }},
      {"inviter is the server and the joiner speaks the plain protocol",
       [](Pair& p) {
         p.b.extensions = 0;
         std::swap(p.a.control, p.b.control);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(Alice(), Bob());
    Invite(p, Secret(7), IdentityCommitment(Alice()->Public()));
    c.setUp(p);
    p.Start();
    EXPECT_EQ(p.a.rec->links, std::vector<LinkCheck>{LinkCheck::kNotShown});
    ASSERT_FALSE(p.b.session->Send("still talking"));
    p.Settle();
    EXPECT_EQ(p.a.rec->lines.back(), "in still talking") << "a plain peer still chats";
  }
}

}  // namespace
}  // namespace core
