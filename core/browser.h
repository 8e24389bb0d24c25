// The core's edge to the page: events, local storage, WebSockets and the host timer, through the glue.
#pragma once

#include <botan_all.h>
#include <emscripten/val.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/pins.h"
#include "core/wsconn.h"
#include "runtime/scheduler.h"

namespace core {

// Calls the page's korvexEmit(name, args...). A missing korvexEmit is
// skipped, and an exception from it is reported to the page's error handling
// (like an exception in an event listener) instead of unwinding the core.
void emit(std::initializer_list<std::string_view> nameAndArgs);

// A page argument read as text: strings as they are, other values in the
// bracketed form "<undefined>", "<null>", "<number: 5>", "<object>"...
std::string textOf(const emscripten::val& v);

// A page text that holds a secret, as UTF-8 in memory that wipes itself.
// Reading it with textOf would pass it through a buffer the glue allocates in
// the module's heap and frees unwiped; this copy never touches the heap
// outside the result. Values that are not texts read as textOf gives them.
Botan::secure_vector<uint8_t> secretTextOf(const emscripten::val& v);

// A page text made from secret UTF-8 bytes, decoded straight from the given
// memory (the glue's text passing would leave a copy in freed heap).
emscripten::val secretText(std::string_view utf8);

// Unicode lower case of a text, as the page's String.prototype.toLowerCase.
std::string toLowerCase(const std::string& s);

// encodeURIComponent of the page.
std::string encodeURIComponent(const std::string& s);

// The pin record in the page's local storage. Storage that is missing or
// throws counts as no record, and a write it refuses returns false.
class LocalStorage final : public PinStorage {
 public:
  std::optional<std::string> GetItem(std::string_view key) override;
  bool SetItem(std::string_view key, const std::string& value) override;
};

// Constructs a browser WebSocket on url and wraps it in a wsConn whose four
// callbacks are registered (binary messages as raw buffers). An exception
// from the constructor (an address it refuses) becomes the error's text.
qm::Result<std::shared_ptr<wsConn>> newWSConn(const std::string& url);

// Keeps one host timer (emscripten_set_timeout) armed for the scheduler's
// next deadline; each expiry runs the scheduler.
void attachHostTimer(rt::Scheduler& sched);

// The page's cryptographic random source (crypto.getRandomValues through
// getentropy). Botan's own system generator reads a device file, and the
// module carries no file system.
std::shared_ptr<Botan::RandomNumberGenerator> pageRandom();

// Calls the module function `name` (no arguments) once the page is idle, or
// after a short while where the browser cannot tell; an exception from it is
// reported to the page's error handling.
void whenIdle(const char* name);

// The scheduler every entry from the page runs at its end.
rt::Scheduler& scheduler();

}  // namespace core
