// Constant-time check: runs Encrypt and Seal on every path with key and data marked undefined for valgrind memcheck.
//
// Memcheck reports a conditional jump, or a memory address, computed from
// undefined bytes. Marking the key, the round keys, the plaintext and the
// associated data undefined turns every secret-dependent branch or table
// index into a reported error, so the CTest entry runs this program as
//   valgrind --error-exitcode=1 --track-origins=yes korvex_ct_check
// Outside valgrind the client requests are no-ops and the program just runs.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "korvex/aead.h"
#include "korvex/internal.h"
#include "korvex/tests/test_util.h"

namespace {

void secret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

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
    a->Zeroize();
    c->Zeroize();
    std::printf("constant-time check ran on path %s\n", korvex::detail::pathName(p));
    checked++;
  }
  return checked > 0 ? 0 : 1;
}
