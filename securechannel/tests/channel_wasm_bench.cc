// WebAssembly benchmark under Node: complete handshakes and channel throughput, printed in ms and MiB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "securechannel/handshake.h"

namespace sc = securechannel;
using Clock = std::chrono::steady_clock;
using ChannelResult = qm::Result<std::unique_ptr<sc::Channel>>;

namespace {

std::shared_ptr<const sc::Identity> FixedIdentity(uint8_t seed) {
  sc::Bytes priv(sc::PrivateIdentitySize);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed * 31 + i);
  return sc::NewIdentityFromPrivate(priv).value();
}

rt::Task<void> Side(bool client, std::shared_ptr<rt::Stream> conn, const sc::Config* cfg,
                    std::optional<ChannelResult>* out) {
  if (client) {
    out->emplace(co_await sc::Client(std::move(conn), cfg));
  } else {
    out->emplace(co_await sc::Server(std::move(conn), cfg));
  }
}

rt::Task<void> SendOne(sc::Channel& c, const sc::Bytes& m) { (void)co_await c.Send(m); }
rt::Task<void> RecvOne(sc::Channel& c, size_t* got) {
  auto m = co_await c.Receive();
  if (m.ok()) *got += m->size();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  rt::Scheduler sched;
  sc::Config ccfg, scfg;
  ccfg.Identity = FixedIdentity(2);
  ccfg.InsecureSkipVerify = true;
  scfg.Identity = FixedIdentity(1);

  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto [a, b] = rt::NewPipe();
    std::optional<ChannelResult> c, s;
    sched.Spawn(Side(true, std::move(a), &ccfg, &c));
    sched.Spawn(Side(false, std::move(b), &scfg, &s));
    sched.RunReady();
    if (!c || !c->ok() || !s || !s->ok()) {
      std::printf("handshake failed\n");
      return 1;
    }
  }
  std::printf("handshake (client+server, one thread): %.2f ms\n", Ms(Clock::now() - t0) / rounds);

  auto [a, b] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> sa = std::move(a), sb = std::move(b);
  const sc::SecretBytes k1(32, 1), k2(32, 2);
  sc::Config cfg;
  auto client = sc::newChannel(sa, std::make_unique<rt::BufferedReader>(*sa), std::make_unique<rt::BufferedWriter>(*sa),
                               cfg, k1, k2, sc::DirClientToServer, sc::DirServerToClient, {});
  auto server = sc::newChannel(sb, std::make_unique<rt::BufferedReader>(*sb), std::make_unique<rt::BufferedWriter>(*sb),
                               cfg, k1, k2, sc::DirServerToClient, sc::DirClientToServer, {});
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    const sc::Bytes msg(size, 0x5A);
    const int n = size == 1024 ? 2000 : 20;
    size_t got = 0;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      sched.Spawn(SendOne(*client, msg));
      sched.Spawn(RecvOne(*server, &got));
      sched.RunReady();
    }
    double ms = Ms(Clock::now() - start);
    if (got != size * n) {
      std::printf("lost messages\n");
      return 1;
    }
    std::printf("throughput %zu-byte messages: %.1f MiB/s (%.3f ms per message)\n", size,
                (double(size) * n / (1 << 20)) / (ms / 1000), ms / n);
  }
  return 0;
}
