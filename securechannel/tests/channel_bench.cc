// Benchmarks: a complete handshake over an in-memory pipe, and channel throughput for 1 KiB and 1 MiB messages.
#include <benchmark/benchmark.h>

#include "securechannel/tests/bench_support.h"

namespace securechannel::bench {
namespace {

// Both sides on one thread over an unbuffered pipe: the figure is the CPU
// cost of one complete handshake for both ends together, fins included.
void BM_Handshake(benchmark::State& state) {
  rt::Scheduler sched;
  Config ccfg, scfg;
  ccfg.Identity = FixedIdentity(2);
  ccfg.InsecureSkipVerify = true;
  scfg.Identity = FixedIdentity(1);
  for (auto _ : state) {
    if (!HandshakeOnce(sched, ccfg, scfg)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetLabel("client+server");
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

// One message per iteration through a channel pair (default padding).
void BM_Throughput(benchmark::State& state) {
  rt::Scheduler sched;
  ChannelPair pair = KeyedPair(Config{});
  const Bytes msg(static_cast<size_t>(state.range(0)), 0x5A);
  size_t got = 0;
  for (auto _ : state) got += SendThrough(sched, pair, msg);
  if (got != msg.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Throughput)->Arg(1024)->Arg(1 << 20);

}  // namespace
}  // namespace securechannel::bench

BENCHMARK_MAIN();
