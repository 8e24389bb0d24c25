// One conversation in a room, from the relay's pairing to its end: the one session the page core and the terminal peer share.
#pragma once

#include <botan_all.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/limits.h"
#include "core/invite.h"
#include "core/pins.h"
#include "core/wsconn.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "securechannel/channel.h"
#include "securechannel/config.h"
#include "securechannel/extension.h"
#include "securechannel/identity.h"

namespace core {

// The runner's refusal of a role other than "client" and "server".
inline constexpr std::string_view kUnknownRoleText = "unknown role from relay";

// The conversation's part in an invitation (docs/PROTOCOL.md, "Invitations").
struct RoomInvite {
  enum class Side { kNone, kInviter, kJoiner };
  Side side = Side::kNone;
  Commitment commitment{};            // joiner: the inviter's, from the link
  securechannel::SecretBytes secret;  // the link's one-time secret
};

// The joiner's refusal of a peer that is not the link's inviter (kind kLinkMismatch).
inline constexpr std::string_view kLinkMismatchText =
    "This link belongs to someone else: the person who answered is not the one who made the link. "
    "Nothing was sent to them and nothing was saved. Someone may be sitting in the middle; "
    "ask for a new link over another way.";
// The inviter's end of a conversation whose joiner showed a wrong proof of the link.
inline constexpr std::string_view kLinkProofWrongText =
    "The other person showed a wrong proof of your link: the conversation was ended. "
    "Someone may be sitting in the middle; make a new link and send it over another way.";

// How long a session waits for the peer's hello (and an inviter for the
// joiner's proof, which comes with it) before it takes the peer for one that
// does not speak the extensions.
inline constexpr rt::Duration kLinkProofWait = std::chrono::seconds(10);

// What a conversation needs to know before it starts.
struct RoomSettings {
  std::shared_ptr<const securechannel::Identity> identity;
  // Null for the channel's own default source.
  std::shared_ptr<Botan::RandomNumberGenerator> rng;
  std::string room;      // trimmed
  std::string expected;  // trimmed and lower-cased; empty to trust the room's pin
  std::shared_ptr<PinStorage> pins;
  RoomInvite invite;
  // The room-extension version to speak; 0 behaves as a peer of the plain protocol.
  uint8_t extensions = securechannel::ExtensionVersion;
};

// What became of an invitation's check in this conversation.
enum class LinkCheck {
  kMatched,   // joiner: the peer is the link's inviter
  kProved,    // inviter: the peer showed the link's secret
  kNotShown,  // inviter: the peer did not show it (an older app, or not the one the link went to)
};

// Where the peer's identity came from.
enum class PinState {
  kNone,   // checked against an expected fingerprint; no pin read or written
  kKnown,  // the room's pin was there and matched
  kNew,    // pinned now, on first use
};

// The peer of a secured conversation.
struct RoomPeer {
  std::string role;  // ours: "client" or "server"
  std::string fingerprint;
  std::string_view trustWord;  // "verified" or "tofu"
  // Both identities' safety code (SafetyCode), for checking in person.
  std::string safetyCode;
  PinState pin = PinState::kNone;
  // The pin holds for this conversation only: the storage refused it,
  // holding pinsStored pins.
  bool pinNotSaved = false;
  size_t pinsStored = 0;
};

// What a conversation reports, in this order: Waiting, Paired, Secured, then
// Received and Sent as texts pass and ReceiveEnded once. Nothing is reported
// after Cancel.
class RoomEvents {
 public:
  virtual ~RoomEvents() = default;
  // The socket opened; the relay has not paired us yet.
  virtual void Waiting() = 0;
  virtual void Paired(std::string_view role) = 0;
  virtual void Secured(const RoomPeer& peer) = 0;
  virtual void Received(std::string_view text) = 0;
  // The channel took the text.
  virtual void Sent(std::string_view text) = 0;
  // The peer's side is over: it left, the connection broke, the channel
  // refused a frame, or this side closed.
  virtual void ReceiveEnded(const qm::Error& why) = 0;
  // An invitation's outcome, once, after Secured (only for RoomInvite sides).
  virtual void LinkChecked(LinkCheck result) { (void)result; }
  // Whether the peer speaks the room extensions, once it is known: after its
  // hello (true) or once the handshake showed it cannot (false).
  virtual void Extensions(bool peerSpeaksThem) { (void)peerSpeaksThem; }
};

// Run's result after Cancel.
const qm::Error& ErrSessionCancelled();

// Send's refusal of a text over qm::kMaxMessageBytes (kind kTooLarge).
const qm::Error& ErrMessageTooLarge();

// Join wait, handshake in the role the relay assigns with the room's trust,
// the self-connection check, then the send and receive loops. Each failure
// carries its kind (qm::ErrorKind) from where it arose.
class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  enum class Stage { kJoining, kHandshaking, kSecured };

  // events must outlive every task of the session.
  RoomSession(RoomSettings settings, std::shared_ptr<RoomEvents> events);
  RoomSession(const RoomSession&) = delete;
  RoomSession& operator=(const RoomSession&) = delete;

  // Runs the conversation over conn on the current scheduler. Before the
  // conversation is secured, a failure ends it (the socket and any channel
  // closed). Once secured, it returns when the peer's side ended, when
  // Finish's texts have all gone out, or with the channel's error when a
  // send failed; ErrSessionCancelled after Cancel.
  rt::Task<qm::Error> Run(std::shared_ptr<wsConn> conn);

  // Queues a text, sent in order once the conversation is secured. A text
  // over qm::kMaxMessageBytes is refused (kTooLarge) and the conversation goes on.
  qm::Error Send(std::string text);
  // No more texts: Run returns once the queued ones went out.
  void Finish();
  // Closes the channel and then the socket; the receive loop's end is still
  // reported.
  rt::Task<void> Close();
  // Abandons the conversation: closes the socket, reports nothing more.
  void Cancel();

  Stage stage() const { return stage_; }
  // Texts queued and not yet taken by the channel.
  size_t Unsent() const { return outbox_.size(); }
  bool PeerGone() const { return peerGone_.IsOpen(); }
  // Waits until the peer's side is over or `limit` passed.
  rt::Task<void> AwaitPeerGone(rt::Duration limit);

 private:
  struct Handshake;
  rt::Task<qm::Result<std::shared_ptr<securechannel::Channel>>> establish();
  // Nothing for a role other than "client" and "server".
  std::unique_ptr<Handshake> prepareHandshake(const std::string& role) const;
  void reportSecured(const std::string& role, const securechannel::Channel& ch, const Handshake& hs);
  rt::Task<qm::Error> sendLoop();
  // The room extensions: hellos, the invitation proof.
  rt::Task<qm::Error> sendHello();
  rt::Task<qm::Error> onExtension(const securechannel::Bytes& record);
  void reportLink(LinkCheck result);
  static rt::Task<void> awaitHello(std::shared_ptr<RoomSession> self);
  // The peer will not say hello: it does not speak the extensions.
  void noHello();
  // Both hold the session for as long as they run.
  rt::Task<void> receiveLoop(std::shared_ptr<RoomSession> self, std::shared_ptr<securechannel::Channel> ch);
  static rt::Task<void> closeChannelAndSocket(std::shared_ptr<RoomSession> self);

  RoomSettings settings_;
  std::shared_ptr<RoomEvents> events_;
  std::shared_ptr<wsConn> conn_;
  std::shared_ptr<securechannel::Channel> ch_;
  Stage stage_ = Stage::kJoining;
  std::deque<std::string> outbox_;
  rt::Signal wake_;    // the send loop has something to look at
  rt::Gate peerGone_;  // the receive loop ended
  bool finishing_ = false;
  bool closing_ = false;
  bool cancelled_ = false;
  bool client_ = false;  // our handshake role
  bool helloSent_ = false;
  bool helloReceived_ = false;
  bool noHello_ = false;
  bool linkReported_ = false;
  rt::Gate helloArrived_;
};

}  // namespace core
