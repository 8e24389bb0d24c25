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
#include "core/pins.h"
#include "core/wsconn.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "securechannel/channel.h"
#include "securechannel/config.h"
#include "securechannel/identity.h"

namespace core {

// The runner's refusal of a role other than "client" and "server".
inline constexpr std::string_view kUnknownRoleText = "unknown role from relay";

// What a conversation needs to know before it starts.
struct RoomSettings {
  std::shared_ptr<const securechannel::Identity> identity;
  // Null for the channel's own default source.
  std::shared_ptr<Botan::RandomNumberGenerator> rng;
  std::string room;      // trimmed
  std::string expected;  // trimmed and lower-cased; empty to trust the room's pin
  std::shared_ptr<PinStorage> pins;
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
};

}  // namespace core
