// Cipher construction, the key schedule, argument checks and the choice among block-function paths.
#include "korvex/cipher.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>

#include "botan_all.h"
#include "korvex/internal.h"
#include "korvex/sliced_impl.h"

namespace korvex {
namespace detail {

namespace {

constexpr char kKeyScheduleLabel[] = "KORVEX-v3-key-schedule";
constexpr size_t kKeyScheduleLabelLen = sizeof kKeyScheduleLabel - 1;  // no terminator

// The self-test must pass before any Cipher exists; a failure means the
// binary itself is broken, so it stops the program.
bool runSelfTest() {
  switch (invertMatrix(kMixRow)) {
    case MatrixCheck::Ok:
      return true;
    case MatrixCheck::Singular:
      usageFault(kFaultSingular);
    case MatrixCheck::VerifyFailed:
      usageFault(kFaultInverse);
  }
  return false;
}

// Feature detection runs once; the result never changes in a process.
struct Paths {
  Path list[5];
  size_t count = 0;
#if defined(KORVEX_WASM_KERNEL)
  KernelBlocks kernel = nullptr;
#endif
};

Paths detectPaths() {
  Paths p;
  p.list[p.count++] = Path::Reference;
#if defined(__wasm_simd128__)
  p.list[p.count++] = Path::SlicedSimd128;
#else
  p.list[p.count++] = Path::Sliced;
#endif
#if defined(KORVEX_WASM_KERNEL)
  p.kernel = simd128Kernel();
  if (p.kernel) p.list[p.count++] = Path::SlicedSimd128;
  reportPath(p.list[p.count - 1]);
#endif
#if defined(KORVEX_X86_PATHS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) p.list[p.count++] = Path::SlicedAvx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni")) {
    p.list[p.count++] = Path::Avx512Gfni;
  }
#endif
  return p;
}

// Package initialisation: the check runs when the program starts (NewCipher
// repeats the guard so that no order of static initialisation can bypass it).
[[maybe_unused]] const bool selfTestAtStartup = runSelfTest();

const Paths& paths() {
  static const Paths p = detectPaths();
  return p;
}

std::atomic<Path>& activeSlot() {
  static std::atomic<Path> slot{paths().list[paths().count - 1]};
  return slot;
}

}  // namespace

[[noreturn]] void usageFault(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void scrub(void* p, size_t n) { Botan::secure_scrub_memory(p, n); }

bool inexactOverlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a.data());
  const auto b0 = reinterpret_cast<uintptr_t>(b.data());
  if (a0 == b0) return false;
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

void sliceBlock(uint64_t planes[8], const uint8_t* block) { slSlice(planes, block); }

void unsliceBlock(uint8_t* block, const uint64_t planes[8]) { slUnslice(block, planes); }

const char* pathName(Path p) {
  switch (p) {
    case Path::Reference:
      return "reference";
    case Path::Sliced:
      return "sliced64";
    case Path::SlicedAvx2:
      return "sliced-avx2";
    case Path::Avx512Gfni:
      return "avx512-gfni";
    case Path::SlicedSimd128:
      return "sliced-simd128";
  }
  return "?";
}

std::span<const Path> availablePaths() { return {paths().list, paths().count}; }

Path activePath() { return activeSlot().load(std::memory_order_relaxed); }

void setActivePath(Path p) {
  for (Path q : availablePaths()) {
    if (q == p) {
      activeSlot().store(p, std::memory_order_relaxed);
      return;
    }
  }
  usageFault("korvex: path not available on this processor");
}

void encryptBlocks(const Cipher& c, Path p, uint8_t* out, const uint8_t* in, size_t n) {
  switch (p) {
    case Path::Reference:
      encryptBlocksReference(c, out, in, n);
      return;
    case Path::Sliced:
      encryptBlocksSliced(c, out, in, n);
      return;
    case Path::SlicedSimd128:
#if defined(KORVEX_WASM_KERNEL)
      // A lone block would leave one of the kernel's two lanes idle: the
      // scalar path is faster for it.
      if (n == 1) {
        encryptBlocksSliced(c, out, in, n);
      } else {
        paths().kernel(CipherAccess::slicedKey(c), out, in, n);
      }
#else
      encryptBlocksSliced(c, out, in, n);
#endif
      return;
#if defined(KORVEX_X86_PATHS)
    case Path::SlicedAvx2:
      // A lone block would fill one of four lanes: the 64-bit path is faster.
      if (n == 1) {
        encryptBlocksSliced(c, out, in, n);
      } else {
        encryptBlocksSlicedAvx2(c, out, in, n);
      }
      return;
    case Path::Avx512Gfni:
      encryptBlocksAvx512Gfni(c, out, in, n);
      return;
#else
    default:
      break;
#endif
  }
  usageFault("korvex: path not available on this processor");
}

void xorKeyStream(const Cipher& c, Path p, uint8_t ctr[64], const uint8_t* in, uint8_t* out,
                  size_t len) {
#if defined(KORVEX_X86_PATHS)
  if (p == Path::Avx512Gfni) {
    xorKeyStreamAvx512Gfni(c, ctr, in, out, len);
    return;
  }
#endif
  // Enough blocks per call for the wide paths to fill their lanes.
  constexpr size_t kChunkBlocks = 32;
  alignas(64) uint8_t ks[kChunkBlocks * 64];
  while (len > 0) {
    const size_t blocks = std::min(kChunkBlocks, (len + 63) / 64);
    for (size_t b = 0; b < blocks; b++) {
      std::memcpy(ks + 64 * b, ctr, 64);
      incrementCounter(ctr);
    }
    encryptBlocks(c, p, ks, ks, blocks);
    const size_t n = std::min(len, blocks * 64);
    for (size_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
    in += n;
    out += n;
    len -= n;
  }
  scrub(ks, sizeof ks);
}

}  // namespace detail

using detail::scrub;

Cipher::~Cipher() { Zeroize(); }

void Cipher::Zeroize() {
  scrub(expKey_, sizeof expKey_);
  scrub(slicedKey_, sizeof slicedKey_);
}

void Cipher::Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  // checkBlockArgs: input first, then output, then overlap.
  if (src.size() < korvex::BlockSize) detail::usageFault(detail::kFaultInputShort);
  if (dst.size() < korvex::BlockSize) detail::usageFault(detail::kFaultOutputShort);
  if (detail::inexactOverlap(dst.first(korvex::BlockSize), src.first(korvex::BlockSize))) {
    detail::usageFault(detail::kFaultOverlap);
  }
  detail::encryptBlocks(*this, detail::activePath(), dst.data(), src.data(), 1);
}

qm::Result<std::unique_ptr<Cipher>> NewCipher(std::span<const uint8_t> key) {
  static const bool selfTestPassed = detail::runSelfTest();
  (void)selfTestPassed;
  if (key.size() != KeySize) return qm::Error::New(kErrKeySize);

  std::unique_ptr<Cipher> c(new Cipher());
  try {
    // expandKey: SHAKE-256(label || key), 1216 bytes straight into the round keys.
    auto xof = Botan::XOF::create_or_throw("SHAKE-256");
    xof->update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(detail::kKeyScheduleLabel),
                                         detail::kKeyScheduleLabelLen));
    xof->update(key);
    xof->output(std::span<uint8_t>(c->expKey_, sizeof c->expKey_));
    xof->clear();
  } catch (const std::exception& e) {
    return qm::Error::New(std::string("korvex: key schedule: ") + e.what());
  }
  for (size_t r = 0; r <= Rounds; r++) detail::sliceBlock(c->slicedKey_ + 8 * r, c->expKey_ + 64 * r);
  return c;
}

}  // namespace korvex
