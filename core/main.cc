// Entry program of the client core: the five page functions over the room conversation, and the warm-up.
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
#include "core/invite.h"
#include "core/join.h"
#include "core/room_session.h"
#include "core/roomtrust.h"
#include "core/text.h"
#include "core/wsconn.h"
#include "runtime/pipe.h"
#include "runtime/scheduler.h"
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

void emitStatus(std::string_view state_, std::string_view detail) { emit({"status", state_, detail}); }
void emitStatus(std::string_view state_) { emit({"status", state_}); }

// One korvexConnect: its conversation reports to the page through these.
// Owned by its session, which outlives every report.
class PageConversation final : public RoomEvents {
 public:
  RoomSession* session = nullptr;  // the owner

  void Waiting() override { emitStatus("waiting"); }
  void Paired(std::string_view role) override { emitStatus("paired", role); }
  void Secured(const RoomPeer& peer) override;
  void Received(std::string_view text) override { emit({"message", text, "in"}); }
  void Sent(std::string_view text) override { emit({"message", text, "out"}); }
  void ReceiveEnded(const qm::Error& why) override { scheduler().Spawn(finish(why)); }
  void LinkChecked(LinkCheck result) override;
  void Extensions(bool peerSpeaksThem) override { emit({"extensions", peerSpeaksThem ? "yes" : "no"}); }

  // Ends a secured conversation with the "closed" status, at most once.
  rt::Task<void> finish(qm::Error why);

 private:
  static rt::Task<void> closeWith(std::shared_ptr<RoomSession> me, qm::Error why);
  bool finished_ = false;
};

// Process-wide state. Every section that reads or changes it runs without
// waiting on the page's single thread, so no section can interleave with
// another and the session lock of a threaded design is not needed.
struct Core {
  std::shared_ptr<const sc::Identity> identity;
  // The secured conversation korvexSend writes to.
  std::shared_ptr<RoomSession> current;
  // A join that has not reached a secured conversation. A newer korvexConnect
  // or a korvexDisconnect abandons it: its socket is closed and it ends
  // without another event, so one page never pairs with itself through a
  // stale socket.
  std::shared_ptr<RoomSession> pending;
  // The invitation korvexInvitation read for the next korvexConnect to its room.
  std::string inviteRoom;
  RoomInvite invite;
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

// The kind rides next to the text, for the page's decisions (rejoin or not).
void emitStatus(std::string_view state_, std::string_view detail, const qm::Error& why) {
  emit({"status", state_, detail, qm::ErrorKindName(why.Kind())});
}

void abandonPending() {
  std::shared_ptr<RoomSession> j = std::exchange(state().pending, nullptr);
  if (j) j->Cancel();
}

val failure(std::string_view text) {
  val o = val::object();
  o.set("error", val(std::string(text)));
  return o;
}

void PageConversation::LinkChecked(LinkCheck result) {
  switch (result) {
    case LinkCheck::kMatched: emit({"link", "matched"}); break;
    case LinkCheck::kProved: emit({"link", "proved"}); break;
    case LinkCheck::kNotShown: emit({"link", "not-shown"}); break;
  }
}

void PageConversation::Secured(const RoomPeer& peer) {
  std::shared_ptr<RoomSession> me = session->shared_from_this();
  if (state().pending == me) state().pending.reset();
  emit({"peer", peer.fingerprint, peer.trustWord});
  emitStatus("secured", peer.role);
  // Told once the conversation is on screen: the peer is trusted for this
  // session, but the next visit will treat it as a stranger.
  if (peer.pinNotSaved) emit({"notice", "pin-not-saved", std::to_string(peer.pinsStored)});
  emit({"safety", peer.safetyCode});
  // Registered after its events: a send from inside the page's "secured"
  // handler finds no session yet and is dropped, as it always was.
  state().current = me;
}

rt::Task<void> PageConversation::finish(qm::Error why) {
  if (finished_) return []() -> rt::Task<void> { co_return; }();
  finished_ = true;
  return closeWith(session->shared_from_this(), std::move(why));
}

// The session is passed in so that it, and this conversation it owns, live
// until the "closed" status is out.
rt::Task<void> PageConversation::closeWith(std::shared_ptr<RoomSession> me, qm::Error why) {
  if (state().current == me) state().current.reset();
  co_await me->Close();
  emitStatus("closed", why.Message(), why);
}

rt::Task<void> runConversation(std::shared_ptr<RoomSession> s, std::shared_ptr<PageConversation> page,
                               std::shared_ptr<wsConn> conn) {
  qm::Error err = co_await s->Run(std::move(conn));
  if (!err || err == ErrSessionCancelled()) co_return;
  if (s->stage() == RoomSession::Stage::kSecured) {
    // A send failed: the conversation cannot go on.
    co_await page->finish(err);
    co_return;
  }
  if (state().pending == s) state().pending.reset();
  emitStatus("error", err.Message(), err);
}

// ---- warming up ------------------------------------------------------------------

// One side of the warm-up handshake; the channel it makes carries one short message.
rt::Task<void> warmSide(bool client, std::shared_ptr<rt::Stream> conn, const sc::Config* cfg) {
  // (One co_await per statement, as everywhere: g++ 12 garbles a conditional
  // expression of two, and the core's files also build natively.)
  qm::Result<std::unique_ptr<sc::Channel>> made = qm::Error();
  if (client) {
    made = co_await sc::Client(std::move(conn), cfg);
  } else {
    made = co_await sc::Server(std::move(conn), cfg);
  }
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
  RoomSettings settings;
  settings.identity = state().identity;
  settings.rng = pageRandom();
  settings.room = TrimSpace(textOf(roomArg));
  settings.expected = toLowerCase(TrimSpace(textOf(expectedArg)));
  settings.pins = std::make_shared<LocalStorage>();
  if (state().inviteRoom == settings.room) settings.invite = std::exchange(state().invite, {});
  state().inviteRoom.clear();
  state().invite = {};
  if (settings.room.empty()) {
    emit({"error", kEmptyRoomText});
    return val::null();
  }
  abandonPending();
  emitStatus("connecting");
  qm::Result<std::shared_ptr<wsConn>> opened = newWSConn(RoomAddress(relay, settings.room));
  if (!opened.ok()) {
    emitStatus("error", opened.error().Message(), opened.error());
    return val::null();
  }
  auto page = std::make_shared<PageConversation>();
  auto s = std::make_shared<RoomSession>(std::move(settings), page);
  page->session = s.get();
  state().pending = s;
  scheduler().Spawn(runConversation(s, page, opened.value()));
  return val::null();
}

// A new invitation to `room` from this identity: {fragment} for the link.
val korvexNewInvitation(val roomArg) {
  Entry entry;
  if (!state().identity) return failure(kNoIdentityText);
  const std::string room = TrimSpace(textOf(roomArg));
  if (room.empty()) return failure(kEmptyRoomText);
  sc::SecretBytes secret(kInviteSecretSize);
  pageRandom()->randomize(secret.data(), secret.size());
  val o = val::object();
  o.set("fragment", val(FormatInviteFragment(room, IdentityCommitment(state().identity->Public()), secret)));
  return o;
}

// Reads a link's fragment for the next korvexConnect, as `side`: "inviter"
// when this browser made the invitation (it awaits the joiner's proof),
// "joiner" to check the link's inviter and prove the link, anything else to
// take only the room (an invitation already proved). Returns {room,
// invitation}; a fragment that is no invitation names its room as it always did.
val korvexInvitation(val fragmentArg, val sideArg) {
  Entry entry;
  InviteLink link = ParseInviteFragment(textOf(fragmentArg));
  const std::string side = textOf(sideArg);
  state().invite = {};
  if (link.commitment && (side == "inviter" || side == "joiner")) {
    state().invite.side = side == "inviter" ? RoomInvite::Side::kInviter : RoomInvite::Side::kJoiner;
    state().invite.commitment = *link.commitment;
    state().invite.secret = std::move(link.secret);
  }
  state().inviteRoom = TrimSpace(link.room);
  val o = val::object();
  o.set("room", val(link.room));
  o.set("invitation", val(link.commitment.has_value()));
  return o;
}

val korvexSend(val textArg) {
  Entry entry;
  std::shared_ptr<RoomSession> s = state().current;
  if (!s) return val::null();
  // The conversation goes on without a text it refuses; ending it over one
  // text the page should have refused would be out of all proportion.
  std::string text = textOf(textArg);
  const size_t size = text.size();
  if (s->Send(std::move(text))) emit({"notice", "message-too-large", std::to_string(size)});
  return val::null();
}

val korvexDisconnect() {
  Entry entry;
  abandonPending();
  std::shared_ptr<RoomSession> s = std::exchange(state().current, nullptr);
  if (s) scheduler().Spawn(s->Close());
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
  emscripten::function("korvexNewInvitation", &core::korvexNewInvitation);
  emscripten::function("korvexInvitation", &core::korvexInvitation);
  // A module property only, never a page global.
  emscripten::function("qmWarmHandshake", &core::qmWarmHandshake);
}

int main() {
  using emscripten::val;
  core::attachHostTimer(core::scheduler());
  val global = val::global();
  for (const char* name :
       {"korvexGenerateIdentity", "korvexLoadIdentity", "korvexConnect", "korvexSend", "korvexDisconnect",
        "korvexNewInvitation", "korvexInvitation"}) {
    global.set(name, val::module_property(name));
  }
  core::emit({"ready"});
  core::whenIdle("qmWarmHandshake");
  // The runtime stays alive after main returns (no EXIT_RUNTIME): the page
  // functions remain callable for the life of the page.
  return 0;
}
