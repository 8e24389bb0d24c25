// Entry program of the client core: installs the page functions and says "ready".
#include <emscripten/bind.h>
#include <emscripten/val.h>

using emscripten::val;

namespace {

val ping() { return val("pong"); }

}  // namespace

EMSCRIPTEN_BINDINGS(korvex_core) { emscripten::function("korvexPing", &ping); }

int main() {
  val global = val::global();
  global.set("korvexPing", val::module_property("korvexPing"));
  global.call<void>("korvexEmit", std::string("ready"));
  return 0;
}
