// Benchmarks of every block path side by side (Encrypt, Seal, Open, keystream) with speed-up ratios against the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "botan_all.h"
#include "korvex/aead.h"
#include "korvex/internal.h"

namespace {

using korvex::detail::Path;

// Fills a buffer with a repeatable pattern, so each run measures the same bytes. The sum wraps
// modulo 256: Filled(3, 4) gives 4, 35, 66.
std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + 31 * i);
  return v;
}

// Cycles per byte from wall time and the nominal clock rate.
void SetRates(benchmark::State& state, size_t bytesPerIteration) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The value passed in is bytes over clock rate; kIsRate divides it by the run's duration, giving
  // bytes per cycle, and kInvert flips that. At 3 GHz, 6e9 bytes in 4 s is 2, then 0.5, and shows
  // as 2 cycles per byte.
  state.counters["cpb"] = benchmark::Counter(
      bytes / benchmark::CPUInfo::Get().cycles_per_second,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Encrypt(benchmark::State& state, Path p) {
  korvex::detail::setActivePath(p);
  auto c = std::move(korvex::NewCipher(Filled(64, 1)).value());
  auto block = Filled(64, 2);
  for (auto _ : state) {
    // Output goes back in as the next input, so each call depends on the one before and blocks
    // cannot overlap in the pipeline.
    c->Encrypt(block, block);
    benchmark::DoNotOptimize(block.data());
  }
  SetRates(state, 64);
}

// Takes the path as an argument to xorKeyStream, so unlike the Seal and Open benchmarks it leaves
// the active path alone. The counter is not reset between iterations.
void BM_KeyStream(benchmark::State& state, Path p) {
  auto c = std::move(korvex::NewCipher(Filled(64, 1)).value());
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n);
  uint8_t ctr[64] = {};
  for (auto _ : state) {
    korvex::detail::xorKeyStream(*c, p, ctr, buf.data(), buf.data(), n);
    benchmark::DoNotOptimize(buf.data());
  }
  SetRates(state, n);
}

void BM_Seal(benchmark::State& state, Path p) {
  korvex::detail::setActivePath(p);
  auto a = std::move(korvex::NewAEAD(Filled(64, 3)).value());
  const size_t n = static_cast<size_t>(state.range(0));
  const auto pt = Filled(n, 4), nonce = Filled(32, 5), ad = Filled(20, 6);
  for (auto _ : state) {
    // An empty dst makes each call allocate room for ciphertext and tag, so that cost is part of
    // the figure. The rate counts plaintext bytes only, not the 20 bytes of AD.
    auto out = a->Seal({}, nonce, pt, ad);
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, n);
}

void BM_Open(benchmark::State& state, Path p) {
  korvex::detail::setActivePath(p);
  auto a = std::move(korvex::NewAEAD(Filled(64, 3)).value());
  const size_t n = static_cast<size_t>(state.range(0));
  const auto nonce = Filled(32, 5), ad = Filled(20, 6);
  // Sealed once, outside the timed loop. It has to be genuine: Open checks the tag over the whole
  // ciphertext before decrypting, and a bad tag would end the call without any cipher work.
  const auto sealed = a->Seal({}, nonce, Filled(n, 4), ad);
  for (auto _ : state) {
    auto out = a->Open({}, nonce, sealed, ad);
    benchmark::DoNotOptimize(out.value().data());
  }
  SetRates(state, n);
}

// The MAC alone over the same bytes: the floor Seal cannot go below.
void BM_HmacSha512(benchmark::State& state) {
  auto h = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-512)");
  h->set_key(Filled(64, 7));
  const size_t n = static_cast<size_t>(state.range(0));
  const auto data = Filled(n, 8);
  uint8_t tag[64];
  for (auto _ : state) {
    h->update(data);
    // final also resets the MAC for the next message under the same key, so set_key is needed just
    // once.
    h->final(tag);
    benchmark::DoNotOptimize(tag);
  }
  SetRates(state, n);
}

// Covers both HKDF derivations, the cipher's key set-up and the wipe. No byte rate is set, as time
// per call is what counts here.
void BM_NewAEAD(benchmark::State& state) {
  const auto key = Filled(64, 9);
  for (auto _ : state) {
    auto a = korvex::NewAEAD(key);
    a.value()->Zeroize();
  }
}

// Prints the usual table, then each fast path's speed relative to the
// reference for the same benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_repetitions the medians stand for the runs.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      // CPU time: the shared build machines are busy, and wall time would
      // measure the neighbours.
      std::string name = r.benchmark_name();
      // Drops the aggregate suffix, so "Seal/sliced64/1024_median" is stored under the name a
      // single run would have.
      if (median) name.erase(name.size() - std::string("_median").size());
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      // A fixed iteration count becomes part of the name. Without this cut,
      // "Seal/reference/1024/iterations:2" would never match the name Finalize builds from a fast
      // path's entry.
      const auto it = name.find("/iterations:");
      if (it != std::string::npos) name.erase(it);
      times_[name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSpeed relative to the reference path (higher is faster):\n");
    for (const auto& [name, t] : times_) {
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string refName = name;
      // Without a second slash, as in "Encrypt/sliced64", the length is huge and substr stops at
      // the end of the string. For "HmacSha512/1048576" the size is taken as the path, and the
      // lookup of "HmacSha512/reference" then finds nothing.
      const std::string path = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      if (path == "reference") continue;
      refName.replace(slash + 1, path.size(), "reference");
      auto it = times_.find(refName);
      if (it == times_.end()) continue;
      // Reference time over this path's time: 900 ns against 30 ns prints 30.0x.
      std::printf("  %-40s %8.1fx\n", name.c_str(), it->second / t);
    }
    auto seal = times_.find("Seal/avx512-gfni/1048576");
    if (seal == times_.end()) seal = times_.find("Seal/sliced64/1048576");
    auto mac = times_.find("HmacSha512/1048576");
    if (seal != times_.end() && mac != times_.end()) {
      // The closer to 1, the less the cipher adds to the MAC: 2.0 ms against 2.5 ms prints 0.80x.
      std::printf("  %-40s %8.2fx\n", ("HMAC-SHA-512 time / " + seal->first + " time").c_str(),
                  mac->second / seal->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (Path p : korvex::detail::availablePaths()) {
    const std::string name = korvex::detail::pathName(p);
    const bool ref = p == Path::Reference;
    // Finalize depends on this "operation/path" shape; Arg appends the size as a third part.
    benchmark::RegisterBenchmark(("Encrypt/" + name).c_str(), BM_Encrypt, p);
    auto* ks = benchmark::RegisterBenchmark(("KeyStream/" + name).c_str(), BM_KeyStream, p);
    ks->Arg(64 << 10);
    auto* seal = benchmark::RegisterBenchmark(("Seal/" + name).c_str(), BM_Seal, p);
    auto* open = benchmark::RegisterBenchmark(("Open/" + name).c_str(), BM_Open, p);
    for (auto* b : {seal, open}) {
      b->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
      if (ref) b->Iterations(2);  // the reference takes long enough per call
    }
    if (ref) ks->Iterations(2);
  }
  // Same size as the largest Seal run, which Finalize compares it with by name.
  benchmark::RegisterBenchmark("HmacSha512", BM_HmacSha512)->Arg(1 << 20);
  benchmark::RegisterBenchmark("NewAEAD", BM_NewAEAD);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;  // plain text: the output is meant to be pasted into notes
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
