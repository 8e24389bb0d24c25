// The room conversation: pairing, handshake by role, the self-connection check, and the send and receive loops.
#include "core/room_session.h"

#include <span>
#include <utility>

#include "core/invite.h"
#include "core/join.h"
#include "core/roomtrust.h"
#include "runtime/scheduler.h"
#include "securechannel/handshake.h"

namespace core {

namespace sc = securechannel;

const qm::Error& ErrSessionCancelled() {
  static const qm::Error e = qm::Error::New("conversation abandoned");
  return e;
}

const qm::Error& ErrMessageTooLarge() {
  // One fixed value: both clients tell the person in their own words, with
  // the size they already know.
  static const qm::Error e = qm::Error::New("message over the size limit", qm::ErrorKind::kTooLarge);
  return e;
}

RoomSession::RoomSession(RoomSettings settings, std::shared_ptr<RoomEvents> events)
    : settings_(std::move(settings)), events_(std::move(events)) {}

qm::Error RoomSession::Send(std::string text) {
  if (text.size() > qm::kMaxMessageBytes) return ErrMessageTooLarge();
  outbox_.push_back(std::move(text));
  wake_.Raise();
  return qm::Error();
}

void RoomSession::Finish() {
  finishing_ = true;
  wake_.Raise();
}

rt::Task<void> RoomSession::Close() {
  closing_ = true;
  wake_.Raise();
  // The task holds the session: whoever spawned it may let go first.
  return closeChannelAndSocket(shared_from_this());
}

rt::Task<void> RoomSession::closeChannelAndSocket(std::shared_ptr<RoomSession> self) {
  if (self->ch_) co_await self->ch_->Close();
  if (self->conn_) self->conn_->Close();
}

void RoomSession::Cancel() {
  cancelled_ = true;
  closing_ = true;
  wake_.Raise();
  if (conn_) conn_->Close();
}

rt::Task<void> RoomSession::AwaitPeerGone(rt::Duration limit) {
  co_await rt::FirstOf(peerGone_.Wait(), rt::Sleep(limit));
}

rt::Task<qm::Error> RoomSession::Run(std::shared_ptr<wsConn> conn) {
  std::shared_ptr<RoomSession> self = shared_from_this();
  conn_ = std::move(conn);
  qm::Result<std::shared_ptr<sc::Channel>> made = co_await establish();
  if (cancelled_) {
    if (made.ok()) co_await made.value()->Close();
    conn_->Close();
    co_return ErrSessionCancelled();
  }
  if (!made.ok()) {
    conn_->Close();
    co_return made.error();
  }
  ch_ = std::move(made.value());
  if (settings_.invite.side == RoomInvite::Side::kJoiner) reportLink(LinkCheck::kMatched);
  rt::Scheduler* sched = rt::Scheduler::Current();
  sched->Spawn(receiveLoop(self, ch_));
  if (ch_->Extensions() == 0) {
    events_->Extensions(false);
    reportLink(LinkCheck::kNotShown);
  } else {
    sched->Spawn(awaitHello(self));
    // The client's hello is its first frame: the peer learns from the first
    // frame whether one is coming.
    if (client_) {
      if (qm::Error e = co_await sendHello()) co_return e;
    }
  }
  co_return co_await sendLoop();
}

// ---- room extensions -------------------------------------------------------------

namespace {

constexpr uint8_t kRecordHello = 0x01;

// The session's fixed refusals: values made once, each with its kind.
const qm::Error& ErrUnknownRole() {
  static const qm::Error e = qm::Error::New(std::string(kUnknownRoleText), qm::ErrorKind::kRelayProtocol);
  return e;
}

const qm::Error& ErrSelfConnection() {
  static const qm::Error e = qm::Error::New(std::string(SelfConnectionText), qm::ErrorKind::kSelfConnection);
  return e;
}

const qm::Error& ErrLinkProofWrong() {
  static const qm::Error e = qm::Error::New(std::string(kLinkProofWrongText), qm::ErrorKind::kLinkMismatch);
  return e;
}

const qm::Error& ErrLinkMismatch() {
  static const qm::Error e = qm::Error::New(std::string(kLinkMismatchText), qm::ErrorKind::kLinkMismatch);
  return e;
}

}  // namespace

void RoomSession::reportLink(LinkCheck result) {
  if (linkReported_ || settings_.invite.side == RoomInvite::Side::kNone || cancelled_) return;
  // Only the inviter learns kProved or kNotShown, only the joiner kMatched.
  const bool inviter = settings_.invite.side == RoomInvite::Side::kInviter;
  if (inviter == (result == LinkCheck::kMatched)) return;
  linkReported_ = true;
  events_->LinkChecked(result);
}

// hello: 0x01, the version, then (from a joiner) the 32-byte proof of the link.
rt::Task<qm::Error> RoomSession::sendHello() {
  helloSent_ = true;
  sc::Bytes record{kRecordHello, ch_->Extensions()};
  if (settings_.invite.side == RoomInvite::Side::kJoiner) {
    const sc::Bytes proof = InviteProof(settings_.invite.secret, ch_->Binding());
    record.insert(record.end(), proof.begin(), proof.end());
  }
  co_return co_await ch_->SendExt(record);
}

rt::Task<qm::Error> RoomSession::onExtension(const sc::Bytes& record) {
  // Kinds of a later version are passed over, so that version can add them.
  if (record.empty() || record[0] != kRecordHello || helloReceived_) co_return qm::Error();
  helloReceived_ = true;
  helloArrived_.Open();
  events_->Extensions(true);
  if (!helloSent_) {
    if (qm::Error e = co_await sendHello()) co_return e;
  }
  if (settings_.invite.side != RoomInvite::Side::kInviter || record.size() < 2) co_return qm::Error();
  const std::span<const uint8_t> proof = std::span(record).subspan(2);
  if (proof.empty()) {
    reportLink(LinkCheck::kNotShown);
    co_return qm::Error();
  }
  if (!CheckInviteProof(settings_.invite.secret, ch_->Binding(), proof)) co_return ErrLinkProofWrong();
  reportLink(LinkCheck::kProved);
  co_return qm::Error();
}

// A peer that speaks the extensions says hello at once; one whose hello the
// relay kept from coming is, after a while, a peer that does not.
rt::Task<void> RoomSession::awaitHello(std::shared_ptr<RoomSession> self) {
  co_await rt::FirstOf(self->helloArrived_.Wait(), rt::Sleep(kLinkProofWait));
  // A conversation cut before the hello could come (the relay ended the pair,
  // the network dropped) is no sign of a peer without the extensions: nothing
  // is said, and the next session asks again.
  if (self->helloReceived_ || self->cancelled_ || self->peerGone_.IsOpen()) co_return;
  self->noHello();
}

void RoomSession::noHello() {
  if (helloReceived_ || noHello_) return;
  noHello_ = true;
  events_->Extensions(false);
  reportLink(LinkCheck::kNotShown);
}

// The handshake's settings for one role, and what the report of a secured
// conversation needs from before it. Worked out outside the coroutine, whose
// frame and clean-up paths would otherwise carry every one of these values.
struct RoomSession::Handshake {
  sc::Config cfg;
  std::shared_ptr<RoomTrust> trust;
  PinState pin = PinState::kNone;
};

std::unique_ptr<RoomSession::Handshake> RoomSession::prepareHandshake(const std::string& role) const {
  auto hs = std::make_unique<Handshake>();
  hs->cfg.Identity = settings_.identity;
  if (settings_.rng) hs->cfg.Rand = settings_.rng;
  // Whether the room's pin was there before (the trust word alone does not say).
  if (settings_.expected.empty()) {
    const std::optional<PinMap> pins = loadPins(*settings_.pins);
    const bool known = pins && pins->count(std::string(PinNamePrefix) + settings_.room) > 0;
    hs->pin = known ? PinState::kKnown : PinState::kNew;
  }
  hs->trust = RoomTrust::Configure(hs->cfg, role, settings_.room, settings_.expected, settings_.pins);
  if (!hs->trust) return nullptr;
  hs->cfg.Extensions = settings_.extensions;
  if (settings_.invite.side == RoomInvite::Side::kJoiner) {
    // The link names the inviter: anyone else is refused before anything
    // about us is revealed (as client: before c2; as server: before s2) and
    // before the room's pin is read or written.
    auto check = [want = settings_.invite.commitment](const sc::PublicIdentity& peer) {
      return IdentityCommitment(peer) == want ? qm::Error() : ErrLinkMismatch();
    };
    if (role == "client") {
      hs->cfg.CheckServer = check;
    } else {
      hs->cfg.Authorize = [check, pinCheck = std::move(hs->cfg.Authorize)](const sc::PublicIdentity& peer) {
        if (qm::Error e = check(peer)) return e;
        return pinCheck ? pinCheck(peer) : qm::Error();
      };
    }
  }
  return hs;
}

void RoomSession::reportSecured(const std::string& role, const sc::Channel& ch, const Handshake& hs) {
  stage_ = Stage::kSecured;
  RoomPeer peer;
  peer.role = role;
  peer.fingerprint = ch.PeerFingerprint();
  peer.safetyCode = SafetyCode(settings_.identity->Public(), ch.Peer());
  peer.trustWord = hs.trust->TrustWord();
  peer.pin = hs.pin;
  peer.pinNotSaved = hs.trust->PinNotSaved();
  peer.pinsStored = hs.trust->PinsStored();
  events_->Secured(peer);
}

rt::Task<qm::Result<std::shared_ptr<sc::Channel>>> RoomSession::establish() {
  qm::Result<std::string> role = co_await AwaitPairing(*conn_, [this] {
    if (!cancelled_) events_->Waiting();
  });
  if (cancelled_) co_return ErrSessionCancelled();
  if (!role.ok()) co_return role.error();
  stage_ = Stage::kHandshaking;
  events_->Paired(*role);

  std::unique_ptr<Handshake> hs = prepareHandshake(*role);
  if (!hs) co_return ErrUnknownRole();
  client_ = *role == "client";
  // (Not a conditional expression of two co_awaits: g++ 12 garbles its result.)
  qm::Result<std::unique_ptr<sc::Channel>> made = qm::Error();
  if (*role == "client") {
    made = co_await sc::Client(conn_, &hs->cfg);
  } else {
    made = co_await sc::Server(conn_, &hs->cfg);
  }
  if (cancelled_) {
    if (made.ok()) co_await made.value()->Close();
    co_return ErrSessionCancelled();
  }
  // A failure no lower layer classified is a check the handshake failed.
  if (!made.ok()) co_return qm::Error::WithKind(made.error(), qm::ErrorKind::kHandshakeRefused);
  std::shared_ptr<sc::Channel> ch(std::move(made.value()));

  const bool self = IsSelfConnection(*ch, *settings_.identity);
  if (self || cancelled_) {
    co_await ch->Close();
    co_return self ? ErrSelfConnection() : ErrSessionCancelled();
  }
  reportSecured(*role, *ch, *hs);
  co_return ch;
}

rt::Task<qm::Error> RoomSession::sendLoop() {
  for (;;) {
    if (closing_) co_return cancelled_ ? ErrSessionCancelled() : qm::Error();
    if (!outbox_.empty() && !peerGone_.IsOpen()) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      qm::Error err = co_await ch_->Send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (cancelled_) co_return ErrSessionCancelled();
      if (err) co_return err;
      events_->Sent(text);
      continue;
    }
    if (finishing_ || peerGone_.IsOpen()) co_return qm::Error();
    co_await rt::FirstOf(wake_.Wait(), peerGone_.Wait());
  }
}

rt::Task<void> RoomSession::receiveLoop(std::shared_ptr<RoomSession> self, std::shared_ptr<sc::Channel> ch) {
  (void)self;  // held, not used: the loop may outlast every other owner
  for (;;) {
    qm::Result<sc::Plaintext> got = co_await ch->ReceiveFrame();
    if (cancelled_) co_return;
    qm::Error failed = got.ok() ? qm::Error() : got.error();
    if (got.ok() && got->type == sc::FrameExt) {
      failed = co_await onExtension(got->message);
      if (cancelled_) co_return;
      if (!failed) continue;
      co_await ch->Close();
    }
    if (failed) {
      peerGone_.Open();
      helloArrived_.Open();  // nobody need wait for it any more
      events_->ReceiveEnded(failed);
      co_return;
    }
    // A client that speaks the extensions says hello before anything else.
    if (!client_ && !helloReceived_) noHello();
    const sc::Bytes& b = got->message;
    events_->Received(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
}

}  // namespace core
