// Exception-free wrappers over Botan's X25519, ML-KEM-1024 and Ed25519.
#include "securechannel/primitives.h"

#include <string>

namespace securechannel {

namespace {

// Turns Botan's key generation, key agreement, encapsulation and signature checks into calls that
// report a std::exception as an error value, or as false for a signature. For ML-KEM, one side
// publishes the encapsulation key from generateMLKEM, the other parses it and passes it to
// mlkemEncapsulate, and the ciphertext goes back to mlkemDecapsulate so that both hold the same
// secret. The functions share no state; the caller owns the keys and the random generator.
qm::Error libraryError(const std::exception& e) { return qm::Error::New(e.what()); }

}  // namespace

qm::Result<X25519KeyPair> generateX25519(Botan::RandomNumberGenerator& rng) {
  try {
    X25519KeyPair kp;
    kp.priv = std::make_unique<Botan::X25519_PrivateKey>(rng);
    kp.pub = kp.priv->public_value();
    return kp;
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

// Only the length is checked here; a low-order point passes and is refused later by x25519Agree.
qm::Result<Bytes> parseX25519PublicKey(std::span<const uint8_t> pub) {
  if (pub.size() != X25519KeySize) {
    return qm::Error::New("securechannel: X25519 public key has length " + std::to_string(pub.size()) +
                          ", want " + std::to_string(X25519KeySize));
  }
  return Bytes(pub.begin(), pub.end());
}

qm::Result<SecretBytes> x25519Agree(const Botan::X25519_PrivateKey& priv, std::span<const uint8_t> peer) {
  if (peer.size() != X25519KeySize) {
    return qm::Error::New("securechannel: X25519 public key has length " + std::to_string(peer.size()) +
                          ", want " + std::to_string(X25519KeySize));
  }
  try {
    Botan::Null_RNG noRandom;  // X25519 agreement draws no randomness
    // "Raw" returns the shared point unhashed and refuses low-order points.
    Botan::PK_Key_Agreement ka(priv, noRandom, "Raw");
    // With "Raw" the length argument is ignored, so 0 still yields the whole 32-byte shared value.
    Botan::SymmetricKey shared = ka.derive_key(0, peer);
    return SecretBytes(shared.begin(), shared.end());
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

qm::Result<MLKEMKeyPair> generateMLKEM(Botan::RandomNumberGenerator& rng) {
  try {
    MLKEMKeyPair kp;
    kp.priv = std::make_unique<Botan::ML_KEM_PrivateKey>(rng, Botan::ML_KEM_Mode::ML_KEM_1024);
    kp.encapsulationKey = kp.priv->raw_public_key_bits();
    return kp;
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

qm::Result<std::unique_ptr<Botan::ML_KEM_PublicKey>> parseMLKEMPublicKey(std::span<const uint8_t> ek) {
  try {
    return std::make_unique<Botan::ML_KEM_PublicKey>(ek, Botan::ML_KEM_Mode::ML_KEM_1024);
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

qm::Result<KEMEncapsulation> mlkemEncapsulate(const Botan::ML_KEM_PublicKey& ek,
                                              Botan::RandomNumberGenerator& rng) {
  try {
    Botan::PK_KEM_Encryptor enc(ek, "Raw");
    KEMEncapsulation out;
    // encrypt fills the spans it is given and cannot grow them, so both buffers get their exact
    // size first.
    out.ciphertext.resize(enc.encapsulated_key_length());
    out.sharedSecret.resize(enc.shared_key_length(SharedSecretSize));
    enc.encrypt(std::span<uint8_t>(out.ciphertext), std::span<uint8_t>(out.sharedSecret), rng, SharedSecretSize);
    return out;
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

qm::Result<SecretBytes> mlkemDecapsulate(const Botan::ML_KEM_PrivateKey& dk, std::span<const uint8_t> ct) {
  try {
    Botan::Null_RNG noRandom;  // ML-KEM decapsulation draws no randomness
    Botan::PK_KEM_Decryptor dec(dk, noRandom, "Raw");
    SecretBytes ss(SharedSecretSize);
    // An altered ciphertext of the right length does not fail here: ML-KEM then returns an
    // unrelated secret, and the mismatch shows only when the two sides use their keys.
    dec.decrypt(ss, ct, SharedSecretSize);
    return ss;
  } catch (const std::exception& e) {
    return libraryError(e);
  }
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg,
                   std::span<const uint8_t> sig) {
  if (publicKey.size() != SignPublicKeySize || sig.size() != SignatureSize) {
    return false;
  }
  try {
    // The key constructor and the verifier can throw, so both sit inside the try; a throw counts
    // as a failed verification.
    const Botan::Ed25519_PublicKey key(publicKey);
    Botan::PK_Verifier verifier(key, "Pure");
    return verifier.verify_message(msg, sig);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace securechannel
