// Benchmarks: a complete handshake over an in-memory pipe, and channel throughput for 1 KiB and 1 MiB messages.
#include <benchmark/benchmark.h>

#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "securechannel/handshake.h"

namespace securechannel {
namespace {

std::shared_ptr<const Identity> FixedIdentity(uint8_t seed) {
  Bytes priv(PrivateIdentitySize);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed * 31 + i);
  return NewIdentityFromPrivate(priv).value();
}

using ChannelResult = qm::Result<std::unique_ptr<Channel>>;

rt::Task<void> Side(bool client, std::shared_ptr<rt::Stream> conn, const Config* cfg,
                    std::optional<ChannelResult>* out) {
  if (client) {
    out->emplace(co_await Client(std::move(conn), cfg));
  } else {
    out->emplace(co_await Server(std::move(conn), cfg));
  }
}

// Both sides on one thread over an unbuffered pipe: the figure is the CPU
// cost of one complete handshake for both ends together, fins included.
void BM_Handshake(benchmark::State& state) {
  rt::Scheduler sched;
  Config ccfg, scfg;
  ccfg.Identity = FixedIdentity(2);
  ccfg.InsecureSkipVerify = true;
  scfg.Identity = FixedIdentity(1);
  for (auto _ : state) {
    auto [a, b] = rt::NewPipe();
    std::optional<ChannelResult> c, s;
    sched.Spawn(Side(true, std::move(a), &ccfg, &c));
    sched.Spawn(Side(false, std::move(b), &scfg, &s));
    sched.RunReady();
    if (!c || !c->ok() || !s || !s->ok()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetLabel("client+server");
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

rt::Task<void> SendLoop(Channel& c, const Bytes& m, int n) {
  for (int i = 0; i < n; ++i) {
    if (qm::Error e = co_await c.Send(m)) co_return;
  }
}

rt::Task<void> RecvLoop(Channel& c, int n, size_t* bytes) {
  for (int i = 0; i < n; ++i) {
    auto m = co_await c.Receive();
    if (!m.ok()) co_return;
    *bytes += m->size();
  }
}

// Seal, frame, buffered write, pipe, buffered read, open, unpad: one message
// per iteration through a channel pair (default padding).
void BM_Throughput(benchmark::State& state) {
  rt::Scheduler sched;
  auto [a, b] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> sa = std::move(a), sb = std::move(b);
  Config cfg;
  const SecretBytes k1(32, 1), k2(32, 2);
  auto client = newChannel(sa, std::make_unique<rt::BufferedReader>(*sa), std::make_unique<rt::BufferedWriter>(*sa),
                           cfg, k1, k2, DirClientToServer, DirServerToClient, PublicIdentity{});
  auto server = newChannel(sb, std::make_unique<rt::BufferedReader>(*sb), std::make_unique<rt::BufferedWriter>(*sb),
                           cfg, k1, k2, DirServerToClient, DirClientToServer, PublicIdentity{});
  const Bytes msg(static_cast<size_t>(state.range(0)), 0x5A);
  size_t got = 0;
  for (auto _ : state) {
    sched.Spawn(SendLoop(*client, msg, 1));
    sched.Spawn(RecvLoop(*server, 1, &got));
    sched.RunReady();
  }
  if (got != msg.size() * state.iterations()) state.SkipWithError("lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Throughput)->Arg(1024)->Arg(1 << 20);

}  // namespace
}  // namespace securechannel

BENCHMARK_MAIN();
