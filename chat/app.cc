// The terminal peer's run: the room conversation the page core runs, over a native socket, with typed or scripted messages.
#include "chat/app.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cmath>

#include "core/invite.h"
#include "core/join.h"
#include "core/pins.h"
#include "core/roomtrust.h"
#include "core/text.h"

namespace chat {

namespace sc = securechannel;
using namespace std::chrono_literals;

namespace {

// After the run decides to end, how long it may take to hand the last
// messages to the relay and close.
constexpr auto kStopGrace = 10s;

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

std::chrono::milliseconds toMillis(double s) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(s * 1000)));
}

// Takes back the pin this run made for room, so that an identity the safety
// code disowned is not trusted there next time.
void forgetPin(core::PinStorage& storage, const std::string& room) {
  std::optional<core::PinMap> pins = core::loadPins(storage);
  if (!pins || pins->erase(std::string(core::PinNamePrefix) + room) == 0) return;
  if (std::optional<std::string> text = core::EncodePinRecord(*pins)) {
    (void)storage.SetItem(core::PinRecordKey, *text);
  }
}

std::string_view linkResultWord(core::LinkCheck result) {
  switch (result) {
    case core::LinkCheck::kMatched:
      return "matched";
    case core::LinkCheck::kProved:
      return "proved";
    case core::LinkCheck::kNotShown:
      break;
  }
  return "not-shown";
}

}  // namespace

App::App(Loop& loop, Printer& out, const Options& opt, std::shared_ptr<const sc::Identity> id, std::shared_ptr<PinFile> pins,
         bool interactive)
    : loop_(loop), out_(out), opt_(opt), id_(std::move(id)), pins_(std::move(pins)), interactive_(interactive) {
  core::RoomSettings settings;
  settings.identity = id_;
  settings.room = opt_.room;
  settings.expected = opt_.expect;
  settings.pins = pins_;
  settings.invite = opt_.invite;
  // The app outlives the conversation's tasks (the loop ends them first), so
  // the session holds it without owning it.
  room_ = std::make_shared<core::RoomSession>(std::move(settings), std::shared_ptr<core::RoomEvents>(std::shared_ptr<void>(), this));
  // -send texts were held to the limit when the options were read.
  for (const std::string& s : opt_.sends) (void)room_->Send(s);
  if (!opt_.sends.empty()) {
    inputDone_ = true;
    finish();
  }
}

void App::finish() {
  // A script that makes an invitation reports what became of it before it
  // leaves; the session says within core::kLinkProofWait of being secured.
  if (opt_.invite.side == core::RoomInvite::Side::kInviter && !linkChecked_) {
    finishPending_ = true;
    return;
  }
  room_->Finish();
}

int App::Run() {
  loop_.sched().Spawn(session());
  if (opt_.timeout) {
    timeout_ = std::make_unique<boost::asio::steady_timer>(loop_.io(), toMillis(*opt_.timeout));
    timeout_->async_wait([this](boost::system::error_code ec) {
      if (ec || secured_ || stopping_) return;
      timedOut_ = true;
      fail(kExitTimeout, "timed out after " + secondsText(*opt_.timeout) + " s without a secured conversation");
      loop_.Kick();
    });
  }
  loop_.Kick();
  loop_.Run();
  return exit_;
}

void App::status(std::string state, std::string detail) {
  Event e{"status", {{"state", state}}};
  if (!detail.empty()) e.fields.emplace_back("detail", detail);
  out_.Print(e);
}

int App::classify(const qm::Error& err) const {
  switch (err.Kind()) {
    case qm::ErrorKind::kIdentityChanged:
    case qm::ErrorKind::kSelfConnection:
    case qm::ErrorKind::kLinkMismatch:
      return kExitTrust;
    case qm::ErrorKind::kTimeout:
      return kExitTimeout;
    case qm::ErrorKind::kRelayGone:
    case qm::ErrorKind::kRelayRefused:
    case qm::ErrorKind::kRoomFull:
    case qm::ErrorKind::kRelayProtocol:
      return kExitRelay;
    case qm::ErrorKind::kUnspecified:
    case qm::ErrorKind::kHandshakeRefused:
    case qm::ErrorKind::kTransport:
    case qm::ErrorKind::kTooLarge:
      break;
  }
  return kExitFailure;
}

void App::fail(int code, std::string text, std::string cause) {
  if (stopping_) return;
  Event e{"status", {{"state", "error"}, {"detail", text}}};
  if (!cause.empty()) e.fields.emplace_back("cause", cause);
  out_.Print(e);
  exit_ = code;
  closeAndStop();
}

void App::closeAndStop() {
  if (stopping_) return;
  stopping_ = true;
  guard_ = std::make_unique<boost::asio::steady_timer>(loop_.io(), kStopGrace);
  guard_->async_wait([this](boost::system::error_code ec) {
    if (!ec) loop_.Stop();
  });
  if (room_->stage() == core::RoomSession::Stage::kSecured) {
    loop_.sched().Spawn(room_->Close());
  } else if (sock_.conn) {
    sock_.conn->Close();
  }
  if (!sock_.native || sock_.native->done()) loop_.Stop();
}

void App::leave(int code) {
  if (leaving_ || stopping_) return;
  leaving_ = true;
  exit_ = code;
  if (!secured_) {
    status("closed", "you left");
    closeAndStop();
    return;
  }
  room_->Finish();
}

void App::OnMessage(std::string text) {
  if (stopping_ || leaving_) return;
  if (interactive_ && core::TrimSpace(text) == "/leave") {
    leave(kExitOK);
  } else if (!interactive_ || !core::TrimSpace(text).empty()) {
    if (!secured_ && interactive_) out_.Print(Event{"notice", {{"text", "(not connected yet: sent once secured)"}}});
    // The input held the text to the limit already.
    (void)room_->Send(std::move(text));
  }
  loop_.Kick();
}

void App::OnTooLong(size_t bytes) {
  out_.Print(Event{"notice",
                   {{"text", "message of " + std::to_string(bytes) + " bytes exceeds the " +
                                 std::to_string(qm::kMaxMessageBytes) + "-byte limit; not sent"}}});
  // A script whose input did not all go out says so in its exit status.
  if (!interactive_ && exit_ == kExitOK) exit_ = kExitUsage;
}

void App::OnInputEnd() {
  inputDone_ = true;
  if (interactive_) {
    leave(kExitOK);
  } else {
    finish();
  }
  loop_.Kick();
}

void App::Waiting() { status("waiting"); }

void App::Paired(std::string_view role) { status("paired", std::string(role)); }

void App::Secured(const core::RoomPeer& peer) {
  const char* pin = "none";
  if (peer.pin == core::PinState::kKnown) pin = "known";
  if (peer.pin == core::PinState::kNew) pin = "new";
  if (peer.pinNotSaved) {
    out_.Print(Event{"notice",
                     {{"text", "the peer's pin could not be saved in " + opt_.pinsFile + " (" + pins_->saveError() +
                                   "): it holds for this conversation only"}}});
  }
  out_.Print(Event{"peer",
                   {{"fingerprint", peer.fingerprint},
                    {"trust", std::string(peer.trustWord)},
                    {"pin", pin},
                    {"safety", peer.safetyCode}}});
  secured_ = true;
  if (!checkSafety(peer)) return;
  status("secured", peer.role);
}

bool App::checkSafety(const core::RoomPeer& peer) {
  if (opt_.safety.empty()) return true;
  if (core::SafetyDigits(peer.safetyCode) == opt_.safety) {
    out_.Print(Event{"safety", {{"result", "matched"}}});
    return true;
  }
  // Decided before the send loop starts: none of the queued texts goes out.
  if (peer.pin == core::PinState::kNew) forgetPin(*pins_, opt_.room);
  fail(kExitTrust, std::string(kSafetyMismatchText));
  return false;
}

void App::LinkChecked(core::LinkCheck result) {
  if (stopping_) return;
  linkChecked_ = true;
  out_.Print(Event{"link", {{"result", std::string(linkResultWord(result))}}});
  if (finishPending_) {
    finishPending_ = false;
    room_->Finish();
  }
}

void App::Received(std::string_view text) {
  out_.Print(Event{"message", {{"direction", "in"}, {"text", std::string(text)}}});
}

void App::Sent(std::string_view text) {
  if (stopping_) return;
  out_.Print(Event{"message", {{"direction", "out"}, {"text", std::string(text)}}});
}

void App::ReceiveEnded(const qm::Error& why) {
  if (stopping_) return;
  // The inviter's session ends on a wrong proof of the link: a trust failure,
  // even while this side was leaving.
  if (why.Kind() == qm::ErrorKind::kLinkMismatch) {
    fail(classify(why), why.Message());
    return;
  }
  if (leaving_) return;
  out_.Print(Event{"status", {{"state", "closed"}, {"detail", why.Message()}, {"by", "peer"}}});
}

rt::Task<void> App::session() {
  qm::Result<RelayAddress> addr = ParseRelayAddress(core::RoomAddress(opt_.relay, opt_.room));
  if (!addr.ok()) {
    fail(kExitUsage, addr.error().Message());
    co_return;
  }
  out_.Print(Event{"status", {{"state", "connecting"}, {"relay", opt_.relay}, {"room", opt_.room}}});
  sock_ = OpenRelaySocket(loop_, *addr, TLSOptions{opt_.insecure, opt_.caFile}, [this] {
    if (stopping_) loop_.Stop();
  });

  qm::Error err = co_await room_->Run(sock_.conn);
  if (stopping_) co_return;
  if (err) {
    if (room_->stage() == core::RoomSession::Stage::kSecured) {
      fail(kExitFailure, "not sent: " + err.Message());
    } else if (room_->stage() == core::RoomSession::Stage::kJoining) {
      // What the transport saw, next to the relay's side of it.
      fail(classify(err), err.Message(), sock_.native->failure());
    } else {
      fail(classify(err), err.Message());
    }
    co_return;
  }
  if (room_->Unsent() > 0) {
    exit_ = kExitFailure;
    out_.Print(Event{"notice", {{"text", std::to_string(room_->Unsent()) + " message(s) not sent: the peer left"}}});
  }
  if (!interactive_ && !leaving_ && !room_->PeerGone() && opt_.wait && *opt_.wait > 0) {
    co_await room_->AwaitPeerGone(toMillis(*opt_.wait));
  }
  if (stopping_) co_return;
  if (!room_->PeerGone()) status("closed", "you left");
  closeAndStop();
}

}  // namespace chat
