// The AEAD: HKDF subkeys, counter-mode encryption and the truncated HMAC-SHA-512 tag.
#include "korvex/aead.h"

#include <cstring>
#include <exception>
#include <functional>

#include "botan_all.h"
#include "korvex/ct_declassify.h"
#include "korvex/internal.h"

namespace korvex {

namespace {

constexpr char kHkdfSalt[] = "mq7Lwx.Salt.u9";
constexpr char kInfoEnc[] = "enc";
constexpr char kInfoMac[] = "mac";
// "KORVEX.EtM.v2" with its terminating zero byte: 14 bytes.
constexpr uint8_t kMacLabel[14] = {'K', 'O', 'R', 'V', 'E', 'X', '.', 'E', 't', 'M', '.', 'v', '2', 0};

std::span<const uint8_t> bytesOf(const char* s, size_t n) {
  return {reinterpret_cast<const uint8_t*>(s), n};
}

void putBE64(uint8_t out[8], uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The counter-mode IV: the nonce followed by 32 zero bytes.
void newCTR(uint8_t ctr[64], std::span<const uint8_t> nonce) {
  std::memcpy(ctr, nonce.data(), NonceSize);
  std::memset(ctr + NonceSize, 0, 64 - NonceSize);
}

using ChunkFn = std::function<void(const uint8_t*, size_t)>;

// Encrypts in chunks small enough to stay in the first cache levels, so a
// MAC fed each chunk right after it is written reads it from there.
constexpr size_t kChunk = 16 << 10;

void xorChunks(const Cipher& block, detail::Path path, uint8_t ctr[64], const uint8_t* in,
               uint8_t* out, size_t len, const ChunkFn& onChunk) {
  for (size_t off = 0; off < len; off += kChunk) {
    const size_t m = len - off < kChunk ? len - off : kChunk;
    detail::xorKeyStream(block, path, ctr, in + off, out + off, m);
    if (onChunk) onChunk(out + off, m);
  }
}

// Extends dst by n bytes and writes in XOR keystream there. Keeps dst's
// storage when its capacity suffices; otherwise the old storage stays alive
// until the new bytes are written, so input that lies inside dst is still
// readable. Output starting exactly at the input is allowed; any other
// overlap is a usage fault.
std::vector<uint8_t> appendKeyStreamXor(const Cipher& block, std::vector<uint8_t> dst,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> in, size_t extra,
                                        const ChunkFn& onChunk,
                                        const std::function<void(uint8_t*)>& tail) {
  const size_t old = dst.size();
  const size_t total = in.size() + extra;
  uint8_t ctr[64];
  newCTR(ctr, nonce);
  const detail::Path path = detail::activePath();
  if (dst.capacity() - old < total) {
    std::vector<uint8_t> out;
    out.reserve(old + total);
    out.insert(out.end(), dst.begin(), dst.end());
    out.resize(old + total);
    xorChunks(block, path, ctr, in.data(), out.data() + old, in.size(), onChunk);
    if (tail) tail(out.data() + old + in.size());
    return out;
  }
  const std::span<const uint8_t> region(dst.data() + old, total);
  if (detail::inexactOverlap(region, in)) detail::usageFault(detail::kFaultOverlap);
  if (!in.empty() && region.data() == in.data()) {
    // In place: resize would clear the input before it is read, so keep a
    // copy of it first.
    Botan::secure_vector<uint8_t> copy(in.begin(), in.end());
    dst.resize(old + total);
    xorChunks(block, path, ctr, copy.data(), dst.data() + old, copy.size(), onChunk);
  } else {
    dst.resize(old + total);
    xorChunks(block, path, ctr, in.data(), dst.data() + old, in.size(), onChunk);
  }
  if (tail) tail(dst.data() + old + in.size());
  return dst;
}

}  // namespace

AEAD::~AEAD() { Zeroize(); }

void AEAD::Zeroize() {
  if (block_) block_->Zeroize();
  detail::scrub(kMac_.data(), kMac_.size());
}

namespace {

// HMAC-SHA-512 under kMac with everything before the ciphertext absorbed:
// label, nonce, AD length, AD, ciphertext length.
std::unique_ptr<Botan::MessageAuthenticationCode> newMac(std::span<const uint8_t> kMac,
                                                         std::span<const uint8_t> nonce,
                                                         std::span<const uint8_t> ad,
                                                         size_t ciphertextLen) {
  uint8_t adLen[8], ctLen[8];
  putBE64(adLen, ad.size());
  putBE64(ctLen, ciphertextLen);
  try {
    auto h = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-512)");
    h->set_key(kMac);
    h->update(kMacLabel, sizeof kMacLabel);
    h->update(nonce);
    h->update(adLen, sizeof adLen);
    h->update(ad);
    h->update(ctLen, sizeof ctLen);
    return h;
  } catch (const std::exception&) {
    // Only a Botan build without HMAC(SHA-512) gets here.
    detail::usageFault("korvex: HMAC-SHA-512 unavailable");
  }
}

}  // namespace

std::array<uint8_t, 64> AEAD::mac(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                  std::span<const uint8_t> ciphertext) const {
  std::array<uint8_t, 64> out{};
  auto h = newMac(kMac_, nonce, ad, ciphertext.size());
  h->update(ciphertext);
  h->final(out);
  return out;
}

std::vector<uint8_t> AEAD::Seal(std::vector<uint8_t> dst, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> plaintext,
                                std::span<const uint8_t> ad) const {
  if (nonce.size() != NonceSize) detail::usageFault(kErrNonceSize);
  // The MAC takes each chunk of ciphertext as soon as it is written; the
  // result is the same HMAC as mac() over the whole ciphertext.
  auto h = newMac(kMac_, nonce, ad, plaintext.size());
  return appendKeyStreamXor(
      *block_, std::move(dst), nonce, plaintext, TagSize,
      [&](const uint8_t* c, size_t len) { h->update(c, len); },
      [&](uint8_t* tagOut) {
        std::array<uint8_t, 64> full{};
        h->final(full);
        std::memcpy(tagOut, full.data(), TagSize);
        detail::scrub(full.data(), full.size());
      });
}

qm::Result<std::vector<uint8_t>> AEAD::Open(std::vector<uint8_t> dst,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> sealed,
                                            std::span<const uint8_t> ad) const {
  if (nonce.size() != NonceSize) return qm::Error::New(kErrNonceSize);
  if (sealed.size() < TagSize) return ErrMessageAuthentication();
  const auto c = sealed.first(sealed.size() - TagSize);
  const auto tag = sealed.last(TagSize);
  auto want = mac(nonce, ad, c);
  // Every byte pair is looked at; only the accumulated difference is tested,
  // and only that verdict is public (tests/ct_check.cc checks the rest).
  uint8_t diff = 0;
  for (size_t i = 0; i < TagSize; i++) diff |= static_cast<uint8_t>(want[i] ^ tag[i]);
  detail::scrub(want.data(), want.size());
  detail::declassify(&diff, sizeof diff);
  if (diff != 0) return ErrMessageAuthentication();
  return appendKeyStreamXor(*block_, std::move(dst), nonce, c, 0, nullptr, nullptr);
}

const qm::Error& ErrMessageAuthentication() {
  static const qm::Error err = qm::Error::New(kErrAuth);
  return err;
}

qm::Result<std::unique_ptr<AEAD>> NewAEAD(std::span<const uint8_t> key) {
  if (key.size() != KeySize) return qm::Error::New(kErrAEADKeySize);
  std::unique_ptr<AEAD> a(new AEAD());
  Botan::secure_vector<uint8_t> kEnc(64);
  try {
    auto hkdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
    const auto salt = bytesOf(kHkdfSalt, sizeof kHkdfSalt - 1);
    hkdf->derive_key(kEnc, key, salt, bytesOf(kInfoEnc, sizeof kInfoEnc - 1));
    hkdf->derive_key(a->kMac_, key, salt, bytesOf(kInfoMac, sizeof kInfoMac - 1));
  } catch (const std::exception& e) {
    return qm::Error::New(std::string("korvex: HKDF: ") + e.what());
  }
  auto block = NewCipher(kEnc);
  // The expanded key inside the cipher is the only copy of kEnc kept.
  detail::scrub(kEnc.data(), kEnc.size());
  if (!block.ok()) return block.error();
  a->block_ = std::move(block).value();
  return a;
}

}  // namespace korvex
