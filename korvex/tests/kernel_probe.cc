// Module for the node tests of the browser's cipher paths: block and counter-mode calls on a named path.
//
// Linked like main.wasm (scalar qm_korvex with the SIMD128 kernel embedded,
// loaded before main), so the tests see the detection and the fallback the
// page gets. Bytes cross as hex; an unknown or unavailable path gives "".
#include <emscripten/bind.h>

#include <optional>
#include <string>
#include <vector>

#include "botan_all.h"
#include "korvex/aead.h"
#include "korvex/internal.h"

namespace {

namespace kd = korvex::detail;

std::optional<kd::Path> pathNamed(const std::string& name) {
  for (kd::Path p : kd::availablePaths()) {
    if (name == kd::pathName(p)) return p;
  }
  return std::nullopt;
}

std::vector<uint8_t> unhex(const std::string& s) { return Botan::hex_decode(s); }
std::string hex(const uint8_t* p, size_t n) { return Botan::hex_encode(p, n, false); }

std::string paths() {
  std::string out;
  for (kd::Path p : kd::availablePaths()) out += std::string(out.empty() ? "" : ",") + kd::pathName(p);
  return out;
}

std::string active() { return kd::pathName(kd::activePath()); }

// Encrypts whole blocks; inPlace runs the call with out == in.
std::string blocks(const std::string& path, const std::string& keyHex, const std::string& inHex, bool inPlace) {
  auto p = pathNamed(path);
  if (!p) return "";
  auto c = std::move(korvex::NewCipher(unhex(keyHex)).value());
  std::vector<uint8_t> in = unhex(inHex), out(in.size());
  uint8_t* dst = inPlace ? in.data() : out.data();
  kd::encryptBlocks(*c, *p, dst, in.data(), in.size() / 64);
  return hex(dst, in.size());
}

// Counter mode: the output, "/", then the counter block after the call.
std::string ctr(const std::string& path, const std::string& keyHex, const std::string& ctrHex, const std::string& inHex) {
  auto p = pathNamed(path);
  if (!p) return "";
  auto c = std::move(korvex::NewCipher(unhex(keyHex)).value());
  std::vector<uint8_t> counter = unhex(ctrHex), in = unhex(inHex), out(in.size());
  kd::xorKeyStream(*c, *p, counter.data(), in.data(), out.data(), in.size());
  return hex(out.data(), out.size()) + "/" + hex(counter.data(), counter.size());
}

// Seal on the active path.
std::string seal(const std::string& keyHex, const std::string& nonceHex, const std::string& ptHex,
                 const std::string& adHex) {
  auto a = std::move(korvex::NewAEAD(unhex(keyHex)).value());
  auto sealed = a->Seal({}, unhex(nonceHex), unhex(ptHex), unhex(adHex));
  return hex(sealed.data(), sealed.size());
}

}  // namespace

EMSCRIPTEN_BINDINGS(korvex_kernel_probe) {
  emscripten::function("paths", &paths);
  emscripten::function("active", &active);
  emscripten::function("blocks", &blocks);
  emscripten::function("ctr", &ctr);
  emscripten::function("seal", &seal);
}
