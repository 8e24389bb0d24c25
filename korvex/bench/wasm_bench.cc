// A self-timing benchmark for the WebAssembly build (run with node): every path's Encrypt, Seal and Open, with ratios.
//
// Google Benchmark is not part of the WebAssembly build, so this times
// itself with the process's CPU time (node's process.cpuUsage, like the
// native benchmark's CPU time), best of several repetitions, which keeps
// the numbers steady on a busy machine. Usage: node korvex_wasm_bench.js
// [MHz] (the clock rate, for cycles per byte).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "botan_all.h"
#include "korvex/aead.h"
#include "korvex/internal.h"

namespace {

// User plus system CPU seconds of the node process.
double cpuSeconds() {
  return EM_ASM_DOUBLE({
    const u = process.cpuUsage();
    return (u.user + u.system) / 1e6;
  });
}

using korvex::detail::Path;

std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + 31 * i);
  return v;
}

// Best time per call in seconds over reps repetitions of calls calls.
template <class F>
double BestSeconds(int reps, int calls, F&& f) {
  double best = 1e30;
  for (int r = 0; r < reps; r++) {
    const double t0 = cpuSeconds();
    for (int i = 0; i < calls; i++) f();
    const double s = (cpuSeconds() - t0) / calls;
    if (s < best) best = s;
  }
  return best;
}

double g_mhz = 0;

void Print(const std::string& name, size_t bytes, double seconds) {
  const double mbs = static_cast<double>(bytes) / seconds / 1e6;
  if (g_mhz > 0) {
    std::printf("%-34s %12.3f MB/s %12.1f cycles/byte\n", name.c_str(), mbs, g_mhz * 1e6 * seconds / static_cast<double>(bytes));
  } else {
    std::printf("%-34s %12.3f MB/s\n", name.c_str(), mbs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mhz = std::atof(argv[1]);
  const auto key = Filled(64, 1), nonce = Filled(32, 2), ad = Filled(20, 3);
  const size_t sizes[] = {1 << 10, 64 << 10, 1 << 20};
  std::vector<std::pair<std::string, double>> seal1m;
  for (Path p : korvex::detail::availablePaths()) {
    korvex::detail::setActivePath(p);
    const bool ref = p == Path::Reference;
    const std::string name = korvex::detail::pathName(p);
    auto c = std::move(korvex::NewCipher(key).value());
    auto block = Filled(64, 4);
    Print("Encrypt/" + name, 64, BestSeconds(3, ref ? 200 : 20000, [&] { c->Encrypt(block, block); }));
    auto a = std::move(korvex::NewAEAD(key).value());
    for (size_t n : sizes) {
      if (ref && n > (64 << 10)) {
        // One 1 MiB reference Seal takes seconds; time it once.
        const auto pt = Filled(n, 5);
        const double s = BestSeconds(1, 1, [&] { (void)a->Seal({}, nonce, pt, ad); });
        Print("Seal/" + name + "/" + std::to_string(n), n, s);
        seal1m.emplace_back(name, s);
        continue;
      }
      const auto pt = Filled(n, 5);
      const int calls = static_cast<int>(ref ? 1 : (4u << 20) / n + 1);
      const double s = BestSeconds(3, calls, [&] { (void)a->Seal({}, nonce, pt, ad); });
      Print("Seal/" + name + "/" + std::to_string(n), n, s);
      if (n == (1u << 20)) seal1m.emplace_back(name, s);
      const auto sealed = a->Seal({}, nonce, pt, ad);
      Print("Open/" + name + "/" + std::to_string(n), n,
            BestSeconds(3, calls, [&] { (void)a->Open({}, nonce, sealed, ad); }));
    }
    a->Zeroize();
    c->Zeroize();
  }
  {
    auto h = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-512)");
    h->set_key(key);
    const auto data = Filled(1 << 20, 6);
    uint8_t tag[64];
    const double s = BestSeconds(3, 4, [&] {
      h->update(data);
      h->final(tag);
    });
    Print("HmacSha512/1048576", 1 << 20, s);
    seal1m.emplace_back("hmac-sha-512 alone", s);
  }
  std::printf("\nSeal of 1 MiB relative to the reference path:\n");
  for (const auto& [name, s] : seal1m) std::printf("  %-22s %8.1fx\n", name.c_str(), seal1m.front().second / s);
  return 0;
}
