// The terminal peer's run: the page core's join and checks over a native socket, then typed or scripted messages.
#include "chat/app.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cmath>

#include "core/join.h"
#include "core/pins.h"
#include "core/roomtrust.h"
#include "core/text.h"
#include "runtime/stream.h"
#include "securechannel/config.h"
#include "securechannel/handshake.h"
#include "securechannel/pinstore.h"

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

}  // namespace

App::App(Loop& loop, Printer& out, const Options& opt, std::shared_ptr<const sc::Identity> id, std::shared_ptr<PinFile> pins,
         bool interactive)
    : loop_(loop), out_(out), opt_(opt), id_(std::move(id)), pins_(std::move(pins)), interactive_(interactive) {
  for (const std::string& s : opt_.sends) outbox_.push_back(s);
  if (!opt_.sends.empty()) inputDone_ = true;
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
  const std::string& m = err.Message();
  if (m.find("IDENTITY CHANGED") != std::string::npos || m.starts_with("securechannel: server fingerprint ") ||
      m.starts_with("securechannel: client rejected by policy")) {
    return kExitTrust;
  }
  if (err.Is(rt::ErrTimeout()) || m == core::kOpenTimeoutText ||
      m.starts_with("relay: timed out")) {
    return kExitTimeout;
  }
  if (m.starts_with(core::kRelayPrefix) || m == "bad relay control message") return kExitRelay;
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
  if (ch_) {
    loop_.sched().Spawn([](std::shared_ptr<sc::Channel> ch) -> rt::Task<void> { co_await ch->Close(); }(ch_));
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
  wake_.Raise();
}

void App::OnMessage(std::string text) {
  if (stopping_ || leaving_) return;
  if (interactive_ && core::TrimSpace(text) == "/leave") {
    leave(kExitOK);
  } else if (!interactive_ || !core::TrimSpace(text).empty()) {
    if (!secured_ && interactive_) out_.Print(Event{"notice", {{"text", "(not connected yet: sent once secured)"}}});
    outbox_.push_back(std::move(text));
    wake_.Raise();
  }
  loop_.Kick();
}

void App::OnTooLong(size_t bytes) {
  out_.Print(Event{"notice",
                   {{"text", "message of " + std::to_string(bytes) + " bytes exceeds the " +
                                 std::to_string(kMaxMessage) + "-byte limit; not sent"}}});
  // A script whose input did not all go out says so in its exit status.
  if (!interactive_ && exit_ == kExitOK) exit_ = kExitUsage;
}

void App::OnInputEnd() {
  inputDone_ = true;
  if (interactive_) {
    leave(kExitOK);
  } else {
    wake_.Raise();
  }
  loop_.Kick();
}

rt::Task<void> App::receiveLoop(std::shared_ptr<sc::Channel> ch) {
  for (;;) {
    qm::Result<sc::Bytes> got = co_await ch->Receive();
    if (!got.ok()) {
      if (!leaving_ && !stopping_) {
        Event e{"status", {{"state", "closed"}, {"detail", got.error().Message()}, {"by", "peer"}}};
        out_.Print(e);
      }
      peerGone_.Open();
      co_return;
    }
    const sc::Bytes& b = got.value();
    out_.Print(Event{"message", {{"direction", "in"}, {"text", std::string(b.begin(), b.end())}}});
  }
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
  std::shared_ptr<core::wsConn> conn = sock_.conn;

  qm::Result<std::string> role = co_await core::AwaitPairing(*conn, [this] { status("waiting"); });
  if (stopping_) co_return;
  if (!role.ok()) {
    fail(classify(role.error()), role.error().Message(), sock_.native->failure());
    co_return;
  }
  status("paired", *role);

  // Trust: the page core's rules, in either role (the room's pin, or -expect).
  sc::Config cfg;
  cfg.Identity = id_;
  const std::string pinName = std::string(core::PinNamePrefix) + opt_.room;
  auto pinned = [this, &pinName] { return core::loadPins(*pins_).value_or(core::PinMap{}).count(pinName) > 0; };
  const bool hadPin = opt_.expect.empty() && pinned();
  std::shared_ptr<core::RoomTrust> trust = core::RoomTrust::Configure(cfg, *role, opt_.room, opt_.expect, pins_);
  if (!trust) {
    fail(kExitRelay, std::string(core::kUnknownRoleText));
    co_return;
  }

  // (Not a conditional expression of two co_awaits: g++ 12 garbles its result.)
  qm::Result<std::unique_ptr<sc::Channel>> made = qm::Error();
  if (*role == "client") {
    made = co_await sc::Client(conn, &cfg);
  } else {
    made = co_await sc::Server(conn, &cfg);
  }
  if (stopping_) {
    if (made.ok()) co_await made.value()->Close();
    co_return;
  }
  if (!made.ok()) {
    fail(classify(made.error()), made.error().Message());
    co_return;
  }
  ch_ = std::shared_ptr<sc::Channel>(std::move(made.value()));
  if (core::IsSelfConnection(*ch_, *id_)) {
    fail(kExitTrust, std::string(core::SelfConnectionText));
    co_return;
  }
  // Whether the room's pin was made now or already there (the trust word
  // alone does not say).
  std::string pin = "none";
  if (opt_.expect.empty()) pin = hadPin ? "known" : "new";
  if (trust->PinNotSaved()) {
    out_.Print(Event{"notice",
                     {{"text", "the peer's pin could not be saved in " + opt_.pinsFile + " (" + pins_->saveError() +
                                   "): it holds for this conversation only"}}});
  }
  out_.Print(Event{"peer", {{"fingerprint", ch_->PeerFingerprint()}, {"trust", std::string(trust->TrustWord())}, {"pin", pin}}});
  secured_ = true;
  status("secured", *role);
  loop_.sched().Spawn(receiveLoop(ch_));

  // The send loop: texts in order, each reported once the channel took it.
  for (;;) {
    if (stopping_) co_return;
    if (!outbox_.empty() && !peerGone_.IsOpen()) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      qm::Error err =
          co_await ch_->Send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (stopping_) co_return;
      if (err) {
        fail(kExitFailure, "not sent: " + err.Message());
        co_return;
      }
      out_.Print(Event{"message", {{"direction", "out"}, {"text", text}}});
      continue;
    }
    if (leaving_ || peerGone_.IsOpen() || (!interactive_ && inputDone_)) break;
    co_await rt::FirstOf(wake_.Wait(), peerGone_.Wait());
  }
  if (!outbox_.empty()) {
    exit_ = kExitFailure;
    out_.Print(Event{"notice", {{"text", std::to_string(outbox_.size()) + " message(s) not sent: the peer left"}}});
  }
  if (!interactive_ && !leaving_ && !peerGone_.IsOpen() && opt_.wait && *opt_.wait > 0) {
    co_await rt::FirstOf(peerGone_.Wait(), rt::Sleep(toMillis(*opt_.wait)));
  }
  if (stopping_) co_return;
  if (!peerGone_.IsOpen()) status("closed", "you left");
  closeAndStop();
}

}  // namespace chat
