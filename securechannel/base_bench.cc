// Costs of the handshake's pure steps: identity rebuild, signatures, the line codec, derivations and the trust store.
#include <benchmark/benchmark.h>

#include "securechannel/identity.h"
#include "securechannel/kdf.h"
#include "securechannel/messages.h"
#include "securechannel/pinstore.h"
#include "securechannel/primitives.h"

namespace securechannel {
namespace {

// Times single handshake steps with Google Benchmark. Fixed inputs are built once before the loop,
// many of them buffers filled with one byte value, so the loop times the step itself, and
// DoNotOptimize keeps the compiler from dropping its result. The identity comes from a constant
// private key, so runs work on the same data. Where one step feeds another, the first is either
// done before the loop or timed together with the second.
std::shared_ptr<const Identity> fixedIdentity() {
  return NewIdentityFromPrivate(Bytes(PrivateIdentitySize, 0x5a)).value();
}

void BM_NewIdentityFromPrivate(benchmark::State& state) {
  const Bytes exp(PrivateIdentitySize, 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewIdentityFromPrivate(exp));
  }
}
BENCHMARK(BM_NewIdentityFromPrivate);

void BM_Fingerprint(benchmark::State& state) {
  const PublicIdentity pub = fixedIdentity()->Public();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pub.Fingerprint());
  }
}
BENCHMARK(BM_Fingerprint);

void BM_SignServerAuth(benchmark::State& state) {
  auto id = fixedIdentity();
  // Built once, so the figure covers signing alone and not putting the input together.
  const Bytes input = signedServerAuth(Bytes(64, 1), id->Public().marshalBinary());
  for (auto _ : state) {
    benchmark::DoNotOptimize(id->sign(input));
  }
}
BENCHMARK(BM_SignServerAuth);

void BM_VerifyServerAuth(benchmark::State& state) {
  auto id = fixedIdentity();
  const Bytes input = signedServerAuth(Bytes(64, 1), id->Public().marshalBinary());
  // Signed outside the loop, which therefore times verification alone.
  const Bytes sig = id->sign(input).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519Verify(id->Sign, input, sig));
  }
}
BENCHMARK(BM_VerifyServerAuth);

void BM_S1LineRoundTrip(benchmark::State& state) {
  const msgServer1 m{"s1", 3, b64(Bytes(32, 1)), b64(Bytes(1568, 2)), b64(Bytes(1708, 3))};
  for (auto _ : state) {
    auto line = encodeJSONLine(m).value();
    // A new reader in each pass, so no line from the pass before is left in it.
    LineReader lr;
    lr.feed({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    msgServer1 got;
    benchmark::DoNotOptimize(decodeJSONLine(lr.line(), got));
    benchmark::DoNotOptimize(acceptServer1(got));
  }
}
BENCHMARK(BM_S1LineRoundTrip);

void BM_TranscriptAndHandshakeKey(benchmark::State& state) {
  const Bytes ce(32, 1), cek(1568, 2), se(32, 3), cte(1568, 4), ss(32, 5);
  for (auto _ : state) {
    // The key derivation takes t2 as input, so the two are timed as one step.
    const Bytes t2 = transcript2(ce, cek, se, cte);
    benchmark::DoNotOptimize(deriveHandshakeKey(ss, ss, t2));
  }
}
BENCHMARK(BM_TranscriptAndHandshakeKey);

void BM_SealOpenServerIdentity(benchmark::State& state) {
  const Bytes hk(64, 7), t2(64, 8), idS(1604, 9), sigS(64, 10);
  for (auto _ : state) {
    // Sealed again in each pass: the figure is the sum of sealing and opening under the same key
    // and transcript.
    auto sealed = sealServerIdentity(hk, t2, idS, sigS).value();
    benchmark::DoNotOptimize(openServerIdentity(hk, t2, sealed));
  }
}
BENCHMARK(BM_SealOpenServerIdentity);

void BM_FinalTranscriptAndRatchets(benchmark::State& state) {
  const Bytes t2(64, 1), id(1604, 2), sig(64, 3), ct(1568, 4), ss(32, 5);
  for (auto _ : state) {
    const Bytes tf = finalTranscript(t2, id, sig, ct, id, sig, ct);
    benchmark::DoNotOptimize(deriveSessionRatchets(ss, ss, ss, ss, tf));
  }
}
BENCHMARK(BM_FinalTranscriptAndRatchets);

void BM_CheckOrPinKnown(benchmark::State& state) {
  MemoryPinStore store;
  const PublicIdentity pub = fixedIdentity()->Public();
  (void)store.CheckOrPin("room", pub);
  // The name was pinned before the loop, so the passes measure the check of a known peer and not
  // the adding of a pin.
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.CheckOrPin("room", pub));
  }
}
BENCHMARK(BM_CheckOrPinKnown);

}  // namespace
}  // namespace securechannel
