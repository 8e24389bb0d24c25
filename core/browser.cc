// The core's edge to the page: events, local storage, WebSockets and the host timer, through the glue.
#include "core/browser.h"

#include <emscripten/bind.h>
#include <emscripten/eventloop.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <vector>

namespace core {

using emscripten::val;

namespace {

// The glue's guarded helpers (pre.js): page calls that may throw.
val glue(const char* name) { return val::module_property(name); }

// Socket callbacks find their adapter by number; an adapter that is gone
// ignores the events the browser still delivers.
std::map<int, std::weak_ptr<wsConn>>& sockets() {
  // Entries are weak, so the table never keeps an adapter alive. A dead adapter's entry stays
  // until the next event for its number, when socketEvent erases it.
  static std::map<int, std::weak_ptr<wsConn>> table;
  return table;
}
// Counts up and is not reused, so a late event from an old socket cannot reach a newer adapter.
int nextSocketId = 1;

enum SocketEvent { kOpen = 0, kMessage = 1, kClose = 2, kError = 3 };

class PageSocket final : public BrowserSocket {
 public:
  explicit PageSocket(val ws) : ws_(std::move(ws)) {}
  void Send(std::span<const uint8_t> p) override {
    val bytes = val::global("Uint8Array").new_(p.size());
    // The view onto the module's memory lives only for this copy (a memory
    // growth would detach it).
    bytes.call<void>("set", val(emscripten::typed_memory_view(p.size(), p.data())));
    ws_.call<void>("send", bytes);
  }
  void Close() override { ws_.call<void>("close"); }

 private:
  val ws_;
};

// Runs the ready tasks when the outermost entry returns.
struct Entry {
  ~Entry() { scheduler().RunReady(); }
};

void socketEvent(int id, int kind, val event) {
  // Declared first and so destroyed last: the ready tasks run after conn is released, and on the
  // early returns too.
  Entry entry;
  auto it = sockets().find(id);
  if (it == sockets().end()) return;
  // The locked pointer keeps the adapter alive through its callback, even if the callback drops
  // the last other owner.
  std::shared_ptr<wsConn> conn = it->second.lock();
  if (!conn) {
    sockets().erase(it);
    return;
  }
  switch (kind) {
    case kOpen:
      conn->onOpen();
      break;
    case kMessage: {
      val data = event["data"];
      if (data.isString()) {
        conn->onText(data.as<std::string>());
        break;
      }
      // Binary data arrives as an ArrayBuffer because newWSConn sets binaryType. The vector is
      // allocated before the view onto it is made, since an allocation that grows the memory would
      // detach the view.
      val view = val::global("Uint8Array").new_(data);
      size_t n = view["length"].as<size_t>();
      std::vector<uint8_t> bytes(n);
      val(emscripten::typed_memory_view(n, bytes.data())).call<void>("set", view);
      conn->onBinary(std::move(bytes));
      break;
    }
    case kClose:
      conn->onClose();
      break;
    case kError:
      conn->onError();
      break;
  }
}

class PageRandom final : public Botan::RandomNumberGenerator {
 public:
  bool accepts_input() const override { return false; }
  void clear() override {}
  std::string name() const override { return "getentropy"; }
  bool is_seeded() const override { return true; }

 protected:
  // The extra input is ignored, as the generator keeps no state of its own. A 600-byte request is
  // filled as 256, 256 and 88 bytes; a failing call throws, so a partly filled buffer is not
  // returned as random data.
  void fill_bytes_with_input(std::span<uint8_t> out, std::span<const uint8_t>) override {
    // getentropy serves at most 256 bytes per call.
    while (!out.empty()) {
      size_t n = std::min<size_t>(out.size(), 256);
      if (getentropy(out.data(), n) != 0) throw Botan::System_Error("getentropy failed", errno);
      out = out.subspan(n);
    }
  }
};

// Id of the armed host timer; 0 means none is armed.
int hostTimer = 0;

void hostTimerFired(void*) {
  // Reset before the tasks run, because they may set a new deadline: resetting afterwards would
  // wipe the new timer's id, and it could no longer be cancelled.
  hostTimer = 0;
  scheduler().RunReady();
}

}  // namespace

std::shared_ptr<Botan::RandomNumberGenerator> pageRandom() {
  static std::shared_ptr<Botan::RandomNumberGenerator> rng = std::make_shared<PageRandom>();
  return rng;
}

rt::Scheduler& scheduler() {
  static rt::Scheduler sched;
  return sched;
}

void whenIdle(const char* name) { glue("qmWhenIdle")(val(name)); }

void emit(std::initializer_list<std::string_view> nameAndArgs) {
  val args = val::array();
  for (std::string_view a : nameAndArgs) args.call<void>("push", val(std::string(a)));
  glue("qmEmit")(args);
}

std::string textOf(const val& v) {
  if (v.isString()) return v.as<std::string>();
  if (v.isUndefined()) return "<undefined>";
  // Tested before typeOf, which reports "object" for null.
  if (v.isNull()) return "<null>";
  std::string type = v.typeOf().as<std::string>();
  if (type == "number" || type == "boolean") {
    return "<" + type + ": " + val::global("String")(v).as<std::string>() + ">";
  }
  return "<" + type + ">";
}

Botan::secure_vector<uint8_t> secretTextOf(const val& v) {
  if (!v.isString()) {
    std::string t = textOf(v);
    return Botan::secure_vector<uint8_t>(t.begin(), t.end());
  }
  val bytes = val::global("TextEncoder").new_().call<val>("encode", v);
  size_t n = bytes["length"].as<size_t>();
  Botan::secure_vector<uint8_t> out(n);
  // Nothing allocates between the view's creation and its use, so the
  // module's memory cannot grow under it.
  val(emscripten::typed_memory_view(n, out.data())).call<void>("set", bytes);
  // Clears the encoded copy on the page's side; the page's own string is immutable and cannot be
  // wiped.
  bytes.call<void>("fill", 0);
  return out;
}

val secretText(std::string_view utf8) {
  val view(emscripten::typed_memory_view(utf8.size(), reinterpret_cast<const uint8_t*>(utf8.data())));
  // A decoder made without options replaces malformed UTF-8 with U+FFFD instead of throwing.
  return val::global("TextDecoder").new_().call<val>("decode", view);
}

std::string toLowerCase(const std::string& s) {
  bool ascii = true;
  // Without the cast, a signed char would make bytes from 0x80 up negative, and they would pass as
  // ASCII.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return val(s).call<std::string>("toLowerCase");
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string encodeURIComponent(const std::string& s) {
  return val::global("encodeURIComponent")(val(s)).as<std::string>();
}

std::optional<std::string> LocalStorage::GetItem(std::string_view key) {
  val v = glue("qmStorageGet")(val(std::string(key)));
  // An empty stored string is still a record; only a result that is not a string counts as none.
  if (!v.isString()) return std::nullopt;
  return v.as<std::string>();
}

bool LocalStorage::SetItem(std::string_view key, const std::string& value) {
  return glue("qmStorageSet")(val(std::string(key)), val(value)).isTrue();
}

qm::Result<std::shared_ptr<wsConn>> newWSConn(const std::string& url) {
  val made = glue("qmNewWebSocket")(val(url));
  if (!made["error"].isUndefined()) return qm::Error::New(made["error"].as<std::string>());
  val ws = made["socket"];
  auto conn = std::make_shared<wsConn>(std::make_unique<PageSocket>(ws));
  int id = nextSocketId++;
  sockets()[id] = conn;
  // The browser delivers socket events from its event loop, so none can arrive between the
  // construction above and the end of this setup.
  ws.set("binaryType", val("arraybuffer"));
  val handler = val::module_property("qmSocketEvent");
  const std::pair<const char*, int> callbacks[] = {
      {"onopen", kOpen}, {"onmessage", kMessage}, {"onclose", kClose}, {"onerror", kError}};
  for (const auto& [property, kind] : callbacks) {
    // bind fixes the number and kind as the first two arguments; the browser then supplies the
    // event as the third, which matches socketEvent(id, kind, event).
    ws.set(property, handler.call<val>("bind", val::null(), id, kind));
  }
  return conn;
}

// The expiry handler runs scheduler(), so sched must be that same scheduler.
void attachHostTimer(rt::Scheduler& sched) {
  sched.OnNextDeadline([&sched](rt::Time t) {
    if (hostTimer != 0) {
      emscripten_clear_timeout(hostTimer);
      hostTimer = 0;
    }
    // A zero time means no deadline is left, so the old timer stays cancelled and no new one is
    // armed.
    if (rt::IsZero(t)) return;
    double ms = std::chrono::duration<double, std::milli>(t - sched.Now()).count();
    // Rounded up so that the timer is not asked to fire before the deadline: 2.3 ms becomes 3. A
    // deadline already past gives a negative span, which is raised to 0.
    hostTimer = emscripten_set_timeout(hostTimerFired, std::max(0.0, std::ceil(ms)), nullptr);
  });
}

}  // namespace core

EMSCRIPTEN_BINDINGS(korvex_browser) { emscripten::function("qmSocketEvent", &core::socketEvent); }
