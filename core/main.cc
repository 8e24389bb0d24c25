// Entry program of the client core: the five page functions, the room join and the session runner.
#include <botan_all.h>
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/format.h"
#include "core/browser.h"
#include "core/control.h"
#include "core/pins.h"
#include "core/roomtrust.h"
#include "core/text.h"
#include "core/wsconn.h"
#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "runtime/sync.h"
#include "securechannel/channel.h"
#include "securechannel/handshake.h"
#include "securechannel/identity.h"
#include "securechannel/pinstore.h"

namespace core {
namespace {

namespace sc = securechannel;
using emscripten::val;
using namespace std::chrono_literals;

// Texts the core produces itself.
constexpr std::string_view kNoIdentityText = "call korvexInit first";
constexpr std::string_view kEmptyRoomText = "please enter a room name";
constexpr std::string_view kBadHexText = "identity is not valid hex";
constexpr std::string_view kUnknownRoleText = "unknown role from relay";
constexpr std::string_view kRelayPrefix = "relay: ";

constexpr rt::Duration kOpenLimit = 10s;
constexpr rt::Duration kControlLimit = 600s;
constexpr size_t kSendQueue = 16;

// One established conversation.
struct session {
  std::shared_ptr<sc::Channel> ch;
  std::shared_ptr<wsConn> conn;
  rt::Queue<std::string> sendCh{kSendQueue};
  rt::Gate closed;  // opened when the session finishes
  bool closeOnce = false;
};

// A join that has not reached an established session. A newer korvexConnect
// or a korvexDisconnect abandons it: its socket is closed and it ends without
// another event, so one page never pairs with itself through a stale socket.
struct join {
  std::shared_ptr<wsConn> conn;
  bool abandoned = false;
};

// Process-wide state. Every section that reads or changes it runs without
// waiting on the page's single thread, so no section can interleave with
// another and the session lock of a threaded design is not needed.
struct Core {
  std::shared_ptr<const sc::Identity> identity;
  std::shared_ptr<session> current;
  std::shared_ptr<join> pending;
};

Core& state() {
  static Core c;
  return c;
}

// Runs the ready tasks when the outermost entry returns, so the events a
// call causes reach the page before the call returns.
struct Entry {
  ~Entry() { scheduler().RunReady(); }
};

void emitStatus(std::string_view state, std::string_view detail) { emit({"status", state, detail}); }
void emitStatus(std::string_view state) { emit({"status", state}); }

void abandonPending() {
  std::shared_ptr<join> j = std::exchange(state().pending, nullptr);
  if (!j) return;
  j->abandoned = true;
  if (j->conn) j->conn->Close();
}

val failure(std::string_view text) {
  val o = val::object();
  o.set("error", val(std::string(text)));
  return o;
}

// ---- session ---------------------------------------------------------------

// At most once per session.
rt::Task<void> finish(std::shared_ptr<session> s, std::string state_, std::string detail) {
  if (s->closeOnce) co_return;
  s->closeOnce = true;
  if (state().current == s) state().current.reset();
  s->closed.Open();
  co_await s->ch->Close();
  s->conn->Close();
  emitStatus(state_, detail);
}

// Closes a channel and then its socket; the channel's Close takes its locks.
rt::Task<void> closeBoth(std::shared_ptr<sc::Channel> ch, std::shared_ptr<wsConn> conn) {
  co_await ch->Close();
  conn->Close();
}

rt::Task<void> receiveLoop(std::shared_ptr<session> s) {
  for (;;) {
    qm::Result<sc::Bytes> got = co_await s->ch->Receive();
    if (!got.ok()) {
      co_await finish(s, "closed", got.error().Message());
      co_return;
    }
    const sc::Bytes& b = got.value();
    emit({"message", std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "in"});
  }
}

rt::Task<void> sendLoop(std::shared_ptr<session> s) {
  for (;;) {
    auto next = co_await rt::FirstOf(s->closed.Wait(), s->sendCh.Pop());
    if (next.index() == 0) co_return;
    std::string text = std::move(std::get<1>(next));
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The channel refuses such a message without harm to itself; ending the
    // whole conversation over one text the page should have refused would
    // be out of all proportion. It is dropped and the page is told.
    if (bytes.size() > static_cast<uint64_t>(sc::DefaultMaxFrame)) {
      emit({"notice", "message-too-large", std::to_string(bytes.size())});
      continue;
    }
    qm::Error err = co_await s->ch->Send(bytes);
    if (err) {
      co_await finish(s, "closed", err.Message());
      co_return;
    }
    emit({"message", text, "out"});
  }
}

rt::Task<void> runSession(std::shared_ptr<join> j, std::string role, std::string room, std::string expected) {
  std::shared_ptr<wsConn> conn = j->conn;
  sc::Config cfg;
  cfg.Identity = state().identity;
  cfg.Rand = pageRandom();
  std::shared_ptr<RoomTrust> trust =
      RoomTrust::Configure(cfg, role, room, expected, std::make_shared<LocalStorage>());
  if (!trust) {
    if (state().pending == j) state().pending.reset();
    conn->Close();
    emitStatus("error", kUnknownRoleText);
    co_return;
  }

  std::shared_ptr<rt::Stream> stream = conn;
  qm::Result<std::unique_ptr<sc::Channel>> made =
      role == "client" ? co_await sc::Client(stream, &cfg) : co_await sc::Server(stream, &cfg);
  if (j->abandoned) {
    if (made.ok()) co_await made.value()->Close();
    conn->Close();
    co_return;
  }
  if (state().pending == j) state().pending.reset();
  if (!made.ok()) {
    conn->Close();
    emitStatus("error", made.error().Message());
    co_return;
  }
  std::shared_ptr<sc::Channel> ch(std::move(made.value()));

  if (IsSelfConnection(*ch, *cfg.Identity)) {
    co_await ch->Close();
    conn->Close();
    emitStatus("error", SelfConnectionText);
    co_return;
  }
  emit({"peer", ch->PeerFingerprint(), trust->TrustWord()});
  emitStatus("secured", role);
  // Told once the conversation is on screen: the peer is trusted for this
  // session, but the next visit will treat it as a stranger.
  if (trust->PinNotSaved()) emit({"notice", "pin-not-saved", std::to_string(trust->PinsStored())});

  auto s = std::make_shared<session>();
  s->ch = ch;
  s->conn = conn;
  state().current = s;
  scheduler().Spawn(receiveLoop(s));
  co_await sendLoop(s);
}

// ---- the room join -----------------------------------------------------------

rt::Task<void> connect(std::shared_ptr<join> j, std::string relay, std::string room, std::string expected) {
  emitStatus("connecting");
  std::string url = relay + "?room=" + encodeURIComponent(room);
  qm::Result<std::shared_ptr<wsConn>> opened = newWSConn(url);
  if (!opened.ok()) {
    if (state().pending == j) state().pending.reset();
    emitStatus("error", opened.error().Message());
    co_return;
  }
  std::shared_ptr<wsConn> conn = opened.value();
  j->conn = conn;
  if (j->abandoned) {
    conn->Close();
    co_return;
  }
  // Every failure below ends the join: its socket is closed, not left to the
  // relay's timers.
  auto fail = [&](std::string text) {
    if (state().pending == j) state().pending.reset();
    conn->Close();
    emitStatus("error", text);
  };

  qm::Error err = co_await conn->waitOpen(kOpenLimit);
  if (j->abandoned) co_return;
  if (err) {
    fail(err.Message());
    co_return;
  }
  emitStatus("waiting");

  qm::Result<std::string> msg = co_await conn->control(kControlLimit);
  if (j->abandoned) co_return;
  if (!msg.ok()) {
    fail(std::string(kRelayPrefix) + msg.error().Message());
    co_return;
  }
  qm::Result<Control> ctl = DecodeControl(msg.value());
  if (!ctl.ok()) {
    fail(ctl.error().Message());
    co_return;
  }
  if (ctl->Type == "error") {
    fail(std::string(kRelayPrefix) + ctl->Reason);
    co_return;
  }
  emitStatus("paired", ctl->Role);
  co_await runSession(j, ctl->Role, room, expected);
}

// ---- warming up ------------------------------------------------------------------

// One side of the warm-up handshake; the channel it makes carries one short message.
rt::Task<void> warmSide(bool client, std::shared_ptr<rt::Stream> conn, const sc::Config* cfg) {
  qm::Result<std::unique_ptr<sc::Channel>> made =
      client ? co_await sc::Client(std::move(conn), cfg) : co_await sc::Server(std::move(conn), cfg);
  if (!made.ok()) co_return;
  std::unique_ptr<sc::Channel> ch = std::move(made.value());
  static constexpr uint8_t kWarmText[] = {'w', 'a', 'r', 'm'};
  if (client) {
    (void)co_await ch->Send(kWarmText);
  } else {
    (void)co_await ch->Receive();
  }
  co_await ch->Close();
}

// Runs one complete handshake and one message between two throwaway
// identities over an in-memory pipe, on a scheduler of its own, while the page
// is idle. The engine compiles the core's functions only when they first run
// and optimises them only once they are hot: without this, the person's first
// real handshake pays for both on top of its own work. Emits nothing, stores
// nothing, opens no socket; the keys are wiped with their objects.
void qmWarmHandshake() {
  static bool done = false;
  if (done) return;
  done = true;
  rt::Scheduler sched;
  std::shared_ptr<Botan::RandomNumberGenerator> rng = pageRandom();
  qm::Result<std::shared_ptr<const sc::Identity>> client = sc::NewIdentity(*rng);
  qm::Result<std::shared_ptr<const sc::Identity>> server = sc::NewIdentity(*rng);
  if (!client.ok() || !server.ok()) return;
  sc::Config ccfg, scfg;
  // The client takes the page's trust-on-first-use path (a fresh store pins the server).
  ccfg.Identity = client.value();
  ccfg.Rand = rng;
  ccfg.TrustStore = sc::NewMemoryPinStore();
  ccfg.ServerName = std::string(PinNamePrefix) + "warm-up";
  scfg.Identity = server.value();
  scfg.Rand = rng;
  scfg.Authorize = [](const sc::PublicIdentity&) { return qm::Error(); };
  auto [a, b] = rt::NewPipe({.buffered = true});
  sched.Spawn(warmSide(true, std::move(a), &ccfg));
  sched.Spawn(warmSide(false, std::move(b), &scfg));
  sched.RunReady();
}

// ---- page functions -------------------------------------------------------------

val korvexGenerateIdentity() {
  Entry entry;
  qm::Result<std::shared_ptr<const sc::Identity>> made = sc::NewIdentity(*pageRandom());
  if (!made.ok()) return failure(made.error().Message());
  state().identity = made.value();
  val o = val::object();
  sc::SecretBytes priv = state().identity->PrivateBytes();
  std::string hex = qm::HexEncode(priv);
  o.set("hex", secretText(hex));
  Botan::secure_scrub_memory(hex.data(), hex.size());
  o.set("fingerprint", val(state().identity->Fingerprint()));
  return o;
}

val korvexLoadIdentity(val hexArg) {
  Entry entry;
  sc::SecretBytes hex = secretTextOf(hexArg);
  std::optional<sc::SecretBytes> priv = DecodeHex(std::string_view(reinterpret_cast<const char*>(hex.data()), hex.size()));
  if (!priv) return failure(kBadHexText);
  qm::Result<std::shared_ptr<const sc::Identity>> made = sc::NewIdentityFromPrivate(*priv);
  if (!made.ok()) return failure(made.error().Message());
  state().identity = made.value();
  val o = val::object();
  o.set("fingerprint", val(state().identity->Fingerprint()));
  return o;
}

val korvexConnect(val relayArg, val roomArg, val expectedArg) {
  Entry entry;
  if (!state().identity) {
    emit({"error", kNoIdentityText});
    return val::null();
  }
  std::string relay = textOf(relayArg);
  std::string room = TrimSpace(textOf(roomArg));
  std::string expected = toLowerCase(TrimSpace(textOf(expectedArg)));
  if (room.empty()) {
    emit({"error", kEmptyRoomText});
    return val::null();
  }
  abandonPending();
  auto j = std::make_shared<join>();
  state().pending = j;
  scheduler().Spawn(connect(j, std::move(relay), std::move(room), std::move(expected)));
  return val::null();
}

val korvexSend(val textArg) {
  Entry entry;
  std::shared_ptr<session> s = state().current;
  if (!s) return val::null();
  // Each text waits in a task of its own; the queue hands texts over in the
  // order the tasks started waiting, which is the order of the calls.
  scheduler().Spawn([](std::shared_ptr<session> sess, std::string text) -> rt::Task<void> {
    co_await rt::FirstOf(sess->closed.Wait(), sess->sendCh.Push(std::move(text)));
  }(s, textOf(textArg)));
  return val::null();
}

val korvexDisconnect() {
  Entry entry;
  abandonPending();
  std::shared_ptr<session> s = std::exchange(state().current, nullptr);
  if (s) scheduler().Spawn(closeBoth(s->ch, s->conn));
  return val::null();
}

}  // namespace
}  // namespace core

EMSCRIPTEN_BINDINGS(korvex_core) {
  emscripten::function("korvexGenerateIdentity", &core::korvexGenerateIdentity);
  emscripten::function("korvexLoadIdentity", &core::korvexLoadIdentity);
  emscripten::function("korvexConnect", &core::korvexConnect);
  emscripten::function("korvexSend", &core::korvexSend);
  emscripten::function("korvexDisconnect", &core::korvexDisconnect);
  // A module property only, never a page global.
  emscripten::function("qmWarmHandshake", &core::qmWarmHandshake);
}

int main() {
  using emscripten::val;
  core::attachHostTimer(core::scheduler());
  val global = val::global();
  for (const char* name :
       {"korvexGenerateIdentity", "korvexLoadIdentity", "korvexConnect", "korvexSend", "korvexDisconnect"}) {
    global.set(name, val::module_property(name));
  }
  core::emit({"ready"});
  core::whenIdle("qmWarmHandshake");
  // The runtime stays alive after main returns (no EXIT_RUNTIME): the page
  // functions remain callable for the life of the page.
  return 0;
}
