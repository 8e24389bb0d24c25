// Identity generation, export and rebuild, the public-identity encoding and fingerprints.
#include "securechannel/identity.h"

#include "securechannel/primitives.h"
#include "common/text.h"

#include <algorithm>
#include <string>

namespace securechannel {

namespace {

// Builds an identity's two key pairs from two seeds, encodes both halves of it, and hashes the
// public encoding into a short readable fingerprint. NewIdentity and NewIdentityFromPrivate both
// end in buildIdentity, so a rebuilt identity takes the same path as a fresh one. PrivateBytes
// writes the seeds in the order in which NewIdentityFromPrivate splits them again, and the two
// must change together. Exceptions thrown by the library while keys are made or a message is
// signed are caught here and returned as error values.
constexpr size_t kFingerprintBytes = 8;

qm::Error libraryError(const std::exception& e) { return qm::Error::New(e.what()); }

}  // namespace

const qm::Error& ErrInvalidPeerKeyMaterial() {
  static const qm::Error err = qm::Error::New("securechannel: invalid peer key material");
  return err;
}

void appendField16(Bytes& buffer, std::span<const uint8_t> field) {
  const size_t n = field.size();
  // High byte first: a 1568-byte key (0x0620) gets the prefix 06 20.
  buffer.push_back(static_cast<uint8_t>(n >> 8));
  buffer.push_back(static_cast<uint8_t>(n));
  buffer.insert(buffer.end(), field.begin(), field.end());
}

bool readField16(std::span<const uint8_t>& b, std::span<const uint8_t>& field) {
  if (b.size() < 2) {
    return false;
  }
  const size_t n = (size_t{b[0]} << 8) | b[1];
  // The size check above keeps this subtraction from wrapping; comparing what remains with n also
  // avoids reading past the end when the prefix claims more than is there.
  if (b.size() - 2 < n) {
    return false;
  }
  // field is a view into the caller's buffer, not a copy, so it is usable only while that buffer
  // lives. It must be taken before b moves on.
  field = b.subspan(2, n);
  b = b.subspan(2 + n);
  return true;
}

Bytes PublicIdentity::marshalBinary() const {
  Bytes out;
  // The 4 covers the two 2-byte length prefixes.
  out.reserve(Sign.size() + KEM.size() + 4);
  appendField16(out, Sign);
  appendField16(out, KEM);
  return out;
}

bool PublicIdentity::valid() const {
  return Sign.size() == SignPublicKeySize && KEM.size() == KEMEncapsulationKeySize;
}

std::string PublicIdentity::Fingerprint() const {
  const Bytes enc = marshalBinary();
  auto sha = Botan::HashFunction::create_or_throw("SHA-512");
  // Hashing the prefixed encoding rather than the bare keys makes the split between Sign and KEM
  // count too.
  sha->update(enc);
  const auto digest = sha->final_stdvec();
  std::string out;
  out.reserve(FingerprintSize);
  for (size_t i = 0; i < kFingerprintBytes; i++) {
    // A dash goes in before bytes 2, 4 and 6, so 8 bytes give 16 hex digits and 3 dashes, the 19
    // characters of FingerprintSize.
    if (i > 0 && i % 2 == 0) {
      out.push_back('-');
    }
    out.push_back(qm::kHexLower[digest[i] >> 4]);
    out.push_back(qm::kHexLower[digest[i] & 0x0f]);
  }
  return out;
}

qm::Result<PublicIdentity> unmarshalPublicIdentity(std::span<const uint8_t> b) {
  std::span<const uint8_t> sign;
  std::span<const uint8_t> kem;
  // The order of the tests matters, since each read advances b past its field. What is left after
  // the second must be nothing, so trailing bytes are refused.
  if (!readField16(b, sign) || !readField16(b, kem) || !b.empty()) {
    return ErrInvalidPeerKeyMaterial();
  }
  PublicIdentity id{Bytes(sign.begin(), sign.end()), Bytes(kem.begin(), kem.end())};
  // The prefixes can agree with the input and still describe a 31-byte key, so the sizes are
  // checked separately.
  if (!id.valid()) {
    return ErrInvalidPeerKeyMaterial();
  }
  return id;
}

SecretBytes Identity::PrivateBytes() const {
  SecretBytes out;
  out.reserve(PrivateIdentitySize);
  // Only the seed half of SignKey is exported, as the public half can be derived from it. The
  // minimum keeps the copy in range for an identity without keys, whose export is then shorter
  // than 96 bytes and is refused by NewIdentityFromPrivate.
  const size_t seedLen = std::min(SignKey.size(), SignSeedSize);
  out.insert(out.end(), SignKey.begin(), SignKey.begin() + static_cast<std::ptrdiff_t>(seedLen));
  if (kem) {
    // Keys built here always come from their seed, so the raw private form is d || z.
    const SecretBytes seed = kem->raw_private_key_bits();
    out.insert(out.end(), seed.begin(), seed.end());
  }
  return out;
}

PublicIdentity Identity::Public() const {
  PublicIdentity pub;
  pub.Sign = Sign;
  if (kem) {
    pub.KEM = kem->raw_public_key_bits();
  }
  return pub;
}

std::string Identity::Fingerprint() const { return Public().Fingerprint(); }

bool Identity::wellFormed() const {
  // Tests sizes and presence only. That Sign belongs to SignKey follows from buildIdentity, which
  // takes both from one key.
  return SignKey.size() == SignPrivateKeySize && Sign.size() == SignPublicKeySize && kem != nullptr;
}

qm::Result<Bytes> Identity::sign(std::span<const uint8_t> msg) const {
  // Guards the copy of SignSeedSize bytes below, which would run past the end of a shorter
  // SignKey.
  if (SignKey.size() != SignPrivateKeySize) {
    return qm::Error::New("securechannel: signing key has length " + std::to_string(SignKey.size()) +
                          ", want " + std::to_string(SignPrivateKeySize));
  }
  try {
    // Rebuilt from the seed half so the signature is made with exactly SignKey.
    const SecretBytes seed(SignKey.begin(), SignKey.begin() + SignSeedSize);
    const Botan::Ed25519_PrivateKey key(seed);
    Botan::Null_RNG noRandom;  // pure Ed25519 is deterministic
    Botan::PK_Signer signer(key, noRandom, "Pure");
    return signer.sign_message(msg, noRandom);
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

qm::Result<SecretBytes> Identity::decapsulate(std::span<const uint8_t> ct) const {
  if (!kem) {
    return qm::Error::New("securechannel: identity has no ML-KEM key");
  }
  return mlkemDecapsulate(*kem, ct);
}

namespace {

// The prefixes let each caller describe a failure in its own terms. The keys are built in separate
// try blocks so that the error names the one that failed, and id is returned only once both exist.
qm::Result<std::shared_ptr<const Identity>> buildIdentity(std::span<const uint8_t> signSeed,
                                                          std::span<const uint8_t> kemSeed,
                                                          std::string_view signPrefix,
                                                          std::string_view kemPrefix) {
  auto id = std::make_shared<Identity>();
  try {
    const Botan::Ed25519_PrivateKey key(SecretBytes(signSeed.begin(), signSeed.end()));
    id->SignKey = key.raw_private_key_bits();  // seed || public key
    id->Sign = key.get_public_key();
  } catch (const std::exception& e) {
    return qm::Error::Wrap(signPrefix, libraryError(e));
  }
  try {
    id->kem = std::make_shared<const Botan::ML_KEM_PrivateKey>(kemSeed, Botan::ML_KEM_Mode::ML_KEM_1024);
  } catch (const std::exception& e) {
    return qm::Error::Wrap(kemPrefix, libraryError(e));
  }
  return std::shared_ptr<const Identity>(std::move(id));
}

}  // namespace

qm::Result<std::shared_ptr<const Identity>> NewIdentity(Botan::RandomNumberGenerator& rng) {
  constexpr std::string_view kSignPrefix = "securechannel: generating signing key";
  constexpr std::string_view kKEMPrefix = "securechannel: generating ML-KEM key";
  // Generating from random seeds is exactly RFC 8032 / FIPS 203 key
  // generation, and keeps the export a pure function of the seeds.
  SecretBytes signSeed(SignSeedSize);
  SecretBytes kemSeed(KEMSeedSize);
  try {
    // The signing seed is drawn first. With a repeatable generator, swapping the two draws would
    // give a different identity.
    rng.randomize(signSeed);
  } catch (const std::exception& e) {
    return qm::Error::Wrap(kSignPrefix, libraryError(e));
  }
  try {
    rng.randomize(kemSeed);
  } catch (const std::exception& e) {
    return qm::Error::Wrap(kKEMPrefix, libraryError(e));
  }
  return buildIdentity(signSeed, kemSeed, kSignPrefix, kKEMPrefix);
}

qm::Result<std::shared_ptr<const Identity>> NewIdentity() {
  // Covers the construction of the system generator, which can throw; failures inside the other
  // overload already come back as error values.
  try {
    Botan::System_RNG rng;
    return NewIdentity(rng);
  } catch (const std::exception& e) {
    return qm::Error::Wrap("securechannel: generating signing key", libraryError(e));
  }
}

qm::Result<std::shared_ptr<const Identity>> NewIdentityFromPrivate(std::span<const uint8_t> b) {
  // Must come before the split below, because first and subspan have undefined behaviour when the
  // input is too short.
  if (b.size() != PrivateIdentitySize) {
    return qm::Error::New("securechannel: private identity has length " + std::to_string(b.size()) +
                          ", want " + std::to_string(PrivateIdentitySize));
  }
  // No context of its own for a signing-seed failure: Ed25519 accepts any 32 bytes.
  return buildIdentity(b.first(SignSeedSize), b.subspan(SignSeedSize),
                       "securechannel: invalid signing seed", "securechannel: invalid ML-KEM seed");
}

}  // namespace securechannel
