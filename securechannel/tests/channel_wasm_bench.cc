// WebAssembly benchmark under Node: complete handshakes and channel throughput, printed in ms and MiB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "securechannel/tests/bench_support.h"

namespace bench = securechannel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The floating-point duration keeps fractions: 1,500 microseconds gives 1.5, not 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  rt::Scheduler sched;
  securechannel::Config ccfg, scfg;
  ccfg.Identity = bench::FixedIdentity(2);
  // A client with no trust setting at all is refused before it sends anything, so the handshake
  // rounds need this.
  ccfg.InsecureSkipVerify = true;
  scfg.Identity = bench::FixedIdentity(1);

  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!bench::HandshakeOnce(sched, ccfg, scfg)) {
      std::printf("handshake failed\n");
      return 1;
    }
  }
  std::printf("handshake (client+server, one thread): %.2f ms\n", Ms(Clock::now() - t0) / rounds);

  // Built before either timer starts and reused for both sizes, so its setup stays out of the
  // throughput figures.
  bench::ChannelPair pair = bench::KeyedPair(securechannel::Config{});
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    const securechannel::Bytes msg(size, 0x5A);
    // Small messages need more rounds for a measurable time: 2000 x 1024 bytes is about 1.95 MiB,
    // 20 x 1 MiB is 20 MiB.
    const int n = size == 1024 ? 2000 : 20;
    size_t got = 0;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) got += bench::SendThrough(sched, pair, msg);
    double ms = Ms(Clock::now() - start);
    if (got != size * n) {
      std::printf("lost messages\n");
      return 1;
    }
    // For example, 20 messages of 1 MiB in 500 ms print 40.0 MiB/s and 25.000 ms per message.
    std::printf("throughput %zu-byte messages: %.1f MiB/s (%.3f ms per message)\n", size,
                (double(size) * n / (1 << 20)) / (ms / 1000), ms / n);
  }
  return 0;
}
