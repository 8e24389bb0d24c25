// Constant-time check: Encrypt, Seal and Open on every path, key and data marked undefined for valgrind memcheck.
//
// Memcheck reports a conditional jump, or a memory address, computed from
// undefined bytes. Marking the key, the round keys, the plaintext and the
// associated data undefined turns every secret-dependent branch or table
// index into a reported error, so the CTest entry runs this program as
//   valgrind --error-exitcode=1 --track-origins=yes korvex_ct_check
// Outside valgrind the client requests are no-ops and the program just runs.
//
// Open recomputes the tag under the secret MAC subkey and compares it with
// the received one; whether they matched is the one secret-derived bit the
// library makes public (detail::declassify in ct_declassify.h, live only in
// the qm_korvex_ct build this program links). A comparison that stops at the
// first differing byte branches on the secret tag before that point, and
// memcheck reports it.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "korvex/aead.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

namespace {

void secret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Under valgrind, whether any of the n bytes at p is still undefined; outside
// it, true. A result of Open that is no longer secret would mean the key's
// marking never reached Open, and the check of it would pass without looking.
bool stillSecret(const void* p, size_t n) {
  std::vector<uint8_t> vbits(n);
  if (VALGRIND_GET_VBITS(p, vbits.data(), n) != 1) return true;
  for (uint8_t b : vbits)
    if (b != 0) return true;
  return false;
}

// Open of a valid message must give back the plaintext, still secret; Open
// with one tag bit flipped must fail. Both run the same constant-time tag
// computation and comparison.
bool checkOpen(const korvex::AEAD& a, std::span<const uint8_t> nonce, const std::vector<uint8_t>& pt,
               std::span<const uint8_t> ad, const std::vector<uint8_t>& sealed) {
  auto opened = a.Open({}, nonce, sealed, ad);
  if (!opened.ok()) {
    std::fprintf(stderr, "Open refused a valid message\n");
    return false;
  }
  auto got = std::move(opened).value();
  if (!stillSecret(got.data(), got.size())) {
    std::fprintf(stderr, "Open's plaintext is not secret: the key was not marked\n");
    return false;
  }
  declassify(got.data(), got.size());
  declassify(pt.data(), pt.size());
  if (got != pt) {
    std::fprintf(stderr, "Open returned the wrong plaintext\n");
    return false;
  }
  auto forged = sealed;
  forged[forged.size() - 1] ^= 0x01;
  if (a.Open({}, nonce, forged, ad).ok()) {
    std::fprintf(stderr, "Open accepted a wrong tag\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using korvex::detail::Path;
  if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
    // Proves the harness can see a leak: a table index and a branch on a
    // secret byte must make valgrind fail this run.
    static const uint8_t table[256] = {1};
    uint8_t s[1] = {7};
    secret(s, 1);
    volatile uint8_t v = table[s[0]];
    if (s[0] > 3) v = static_cast<uint8_t>(v + 1);
    return v == 255 ? 2 : 0;
  }
  korvex::testing::Rng rng(1);
  int checked = 0;
  for (Path p : korvex::detail::availablePaths()) {
    korvex::detail::setActivePath(p);
    auto key = rng.Bytes(64);
    secret(key.data(), key.size());
    // Block cipher: key schedule, then one block of secret data.
    auto c = std::move(korvex::NewCipher(key).value());
    uint8_t in[64], out[64];
    rng.Fill(in, 64);
    secret(in, sizeof in);
    c->Encrypt(out, in);
    // Several blocks at once, so the multi-block lanes run too.
    std::vector<uint8_t> blocks = rng.Bytes(64 * 9);
    secret(blocks.data(), blocks.size());
    korvex::detail::encryptBlocks(*c, p, blocks.data(), blocks.data(), 9);
    declassify(out, sizeof out);
    declassify(blocks.data(), blocks.size());

    // AEAD: subkey derivation from the secret key, then Seal of secret
    // plaintext and AD under a public nonce (its length and value steer the
    // counter, which is public by design).
    auto a = std::move(korvex::NewAEAD(key).value());
    const auto nonce = rng.Bytes(32);
    auto pt = rng.Bytes(64 * 5 + 17);
    auto ad = rng.Bytes(23);
    secret(pt.data(), pt.size());
    secret(ad.data(), ad.size());
    auto sealed = a->Seal({}, nonce, pt, ad);
    declassify(sealed.data(), sealed.size());
    // Open of what was sent: the ciphertext and tag are public (they
    // travel); the key, and so the recomputed tag, are not.
    if (!checkOpen(*a, nonce, pt, ad, sealed)) return 1;
    a->Zeroize();
    c->Zeroize();
    std::printf("constant-time check ran on path %s\n", korvex::detail::pathName(p));
    checked++;
  }
  return checked > 0 ? 0 : 1;
}
