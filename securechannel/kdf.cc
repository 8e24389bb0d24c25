// Transcript hashes, HKDF derivations and the handshake's AEAD seals.
#include "securechannel/kdf.h"

#include "korvex/aead.h"
#include "securechannel/messages.h"

namespace securechannel {

namespace {

// Computes the handshake's transcript hashes and keys, and seals or opens its encrypted blobs. T2
// runs through all of it: it salts the handshake key, is the associated data of the server's
// sealed identity, and is part of both signature inputs. finalTranscript then folds T2 and the
// later values into Tf, which salts the two session chain keys. Both sides must pass the same
// values in the same order, or their results differ. No state is kept between calls, and buffers
// that join several secrets are wiped before the function returns.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<Botan::HashFunction> sha512() { return Botan::HashFunction::create_or_throw("SHA-512"); }

// HKDF-SHA-512 into out; a library failure comes back as an error value.
qm::Error hkdf(std::span<uint8_t> out, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
               std::string_view info) {
  try {
    auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
    kdf->derive_key(out, ikm, salt, bytesOf(info));
    // An empty error tests as false, which is how the callers below recognise success.
    return {};
  } catch (const std::exception& e) {
    return qm::Error::New(e.what());
  }
}

}  // namespace

void writeLenPrefixed(Botan::HashFunction& hash, std::span<const uint8_t> b) {
  const auto n = static_cast<uint32_t>(b.size());
  const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // The length goes in first to fix the field boundaries: without it, the pairs "ab", "c" and "a",
  // "bc" would feed the same three bytes to the hash.
  hash.update(prefix, sizeof(prefix));
  hash.update(b);
}

Bytes transcript2(std::span<const uint8_t> ce, std::span<const uint8_t> cek, std::span<const uint8_t> se,
                  std::span<const uint8_t> cte) {
  auto h = sha512();
  // The label is hashed without a length prefix. finalTranscript uses another label, which
  // separates the two kinds of hash.
  h->update(bytesOf(labelTranscript2));
  for (auto part : {ce, cek, se, cte}) {
    writeLenPrefixed(*h, part);
  }
  return h->final_stdvec();
}

qm::Result<SecretBytes> deriveHandshakeKey(std::span<const uint8_t> ssEX, std::span<const uint8_t> ssEK,
                                           std::span<const uint8_t> T2) {
  SecretBytes ikm;
  // Reserving the full size keeps the inserts from reallocating, so the secrets are written to one
  // buffer only.
  ikm.reserve(ssEX.size() + ssEK.size());
  ikm.insert(ikm.end(), ssEX.begin(), ssEX.end());
  ikm.insert(ikm.end(), ssEK.begin(), ssEK.end());
  // Sized before the call, because hkdf fills exactly the span it is given.
  SecretBytes hk(HandshakeKeySize);
  const qm::Error err = hkdf(hk, ikm, T2, infoHandshakeKey);
  // Done before err is looked at, so that success and failure both leave the joined secrets
  // cleared.
  zeroBytes(ikm);
  if (err) {
    return qm::Error::Wrap("securechannel: handshake HKDF", err);
  }
  return hk;
}

qm::Result<Bytes> sealHandshake(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  auto aead = korvex::NewAEAD(key);
  if (!aead.ok()) {
    return aead.error();
  }
  // Seal takes the plaintext before the associated data, the reverse of this function's own
  // parameter order.
  Bytes sealed = (*aead)->Seal({}, nonce, plaintext, aad);
  (*aead)->Zeroize();
  return sealed;
}

qm::Result<Bytes> openHandshake(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  auto aead = korvex::NewAEAD(key);
  if (!aead.ok()) {
    return aead.error();
  }
  // The result is held in a local so that the AEAD is zeroized before returning, also when
  // authentication fails.
  auto opened = (*aead)->Open({}, nonce, sealed, aad);
  (*aead)->Zeroize();
  return opened;
}

qm::Result<Bytes> sealServerIdentity(std::span<const uint8_t> hk, std::span<const uint8_t> T2,
                                     std::span<const uint8_t> idS, std::span<const uint8_t> sigS) {
  // With T2 as associated data the blob opens only under the same transcript; openServerIdentity
  // has to pass the same nonce and T2.
  return sealHandshake(hk, nonce1, T2, concatFields({idS, sigS}));
}

qm::Result<ServerIdentityFields> openServerIdentity(std::span<const uint8_t> hk, std::span<const uint8_t> T2,
                                                    std::span<const uint8_t> sealed) {
  auto plaintext = openHandshake(hk, nonce1, T2, sealed);
  if (!plaintext.ok()) {
    return qm::Error::Wrap("securechannel: opening s1 identity", plaintext.error());
  }
  // Exactly two fields are required, and they come out in the order sealServerIdentity wrote them:
  // idS, then sigS.
  auto fields = splitFields(*plaintext, 2);
  if (!fields.ok()) {
    return fields.error();
  }
  return ServerIdentityFields{std::move(fields->at(0)), std::move(fields->at(1))};
}

Bytes signedServerAuth(std::span<const uint8_t> T2, std::span<const uint8_t> idS) {
  // Here the label is a length-prefixed field like the others: 3 prefixes of 4 bytes plus 25 + 64
  // + 1604 make 1705 bytes.
  return concatFields({bytesOf(labelServerAuth), T2, idS});
}

Bytes signedClientAuth(std::span<const uint8_t> T2, std::span<const uint8_t> idS, std::span<const uint8_t> idC,
                       std::span<const uint8_t> cts) {
  return concatFields({bytesOf(labelClientAuth), T2, idS, idC, cts});
}

Bytes finalTranscript(std::span<const uint8_t> T2, std::span<const uint8_t> idS, std::span<const uint8_t> sigS,
                      std::span<const uint8_t> cts, std::span<const uint8_t> idC, std::span<const uint8_t> sigC,
                      std::span<const uint8_t> ctc) {
  auto h = sha512();
  h->update(bytesOf(labelFinal));
  // Identities, signatures and ciphertexts all go in, so a difference in one of them gives another
  // Tf and therefore other chain keys.
  for (auto part : {T2, idS, sigS, cts, idC, sigC, ctc}) {
    writeLenPrefixed(*h, part);
  }
  return h->final_stdvec();
}

qm::Result<SessionRatchets> deriveSessionRatchets(std::span<const uint8_t> ssEX, std::span<const uint8_t> ssEK,
                                                  std::span<const uint8_t> ssS, std::span<const uint8_t> ssC,
                                                  std::span<const uint8_t> Tf) {
  SecretBytes ms;
  ms.reserve(ssEX.size() + ssEK.size() + ssS.size() + ssC.size());
  // The order of the secrets is part of the derivation. Four secrets of 32 bytes make 128 bytes of
  // input.
  for (auto part : {ssEX, ssEK, ssS, ssC}) {
    ms.insert(ms.end(), part.begin(), part.end());
  }
  SessionRatchets keys{SecretBytes(ChainKeySize), SecretBytes(ChainKeySize)};
  // Both keys come from the same ms and Tf; only the info label tells the two directions apart.
  qm::Error err = hkdf(keys.ckC2S, ms, Tf, infoC2SRatchet);
  // Skipped after a failure, so the first error is the one reported.
  if (!err) {
    err = hkdf(keys.ckS2C, ms, Tf, infoS2CRatchet);
  }
  zeroBytes(ms);
  if (err) {
    // keys is released here; secure_vector wipes it.
    return qm::Error::Wrap("securechannel: session HKDF", err);
  }
  return keys;
}

void zeroBytes(std::span<uint8_t> b) {
  if (!b.empty()) {
    Botan::secure_scrub_memory(b.data(), b.size());
  }
}

void scrub(std::initializer_list<std::span<uint8_t>> buffers) {
  // The list holds views, so copying b in the loop still wipes the caller's own storage.
  for (auto b : buffers) {
    zeroBytes(b);
  }
}

}  // namespace securechannel
