// Identities: generation, export and rebuild, public encoding, fingerprints and the primitive wrappers.
#include "securechannel/identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/format.h"
#include "securechannel/primitives.h"

namespace securechannel {
namespace {

Bytes fromHex(std::string_view hex) { return Botan::hex_decode(hex); }

// One value fills all three 32-byte parts of the export, so the signing seed, d and z come out
// equal. Identities built this way are repeatable but cannot reveal a mix-up between the parts.
// ExportKnownAnswersPinTheSeedOrder uses distinct bytes for that.
Bytes exportOf(uint8_t fill) { return Bytes(PrivateIdentitySize, fill); }

// Rebuilding from the same fill gives the same keys, so tests call this repeatedly with one number
// instead of keeping the identity around. It uses EXPECT because gtest's ASSERT macros need a
// function returning void, so value() is still reached after a failure.
std::shared_ptr<const Identity> identityFrom(uint8_t fill) {
  auto id = NewIdentityFromPrivate(exportOf(fill));
  // gtest evaluates the streamed message on failure alone, so error() is not called on a
  // successful result.
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return id.value();
}

// Hands out a fixed number of bytes from the system source, then fails.
class RationedRNG final : public Botan::RandomNumberGenerator {
 public:
  explicit RationedRNG(size_t budget) : budget_(budget) {}
  // Claims to be seeded so that a check made up front passes and the failure comes from the byte
  // request itself.
  bool is_seeded() const override { return true; }
  bool accepts_input() const override { return false; }
  void clear() override {}
  std::string name() const override { return "rationed"; }

 private:
  // Botan routes its requests for random bytes through this hook. The extra input is ignored, in
  // line with accepts_input(). The size check precedes the subtraction, so budget_ cannot wrap
  // below zero: a request equal to the remainder succeeds and leaves 0, while a larger one throws
  // and takes nothing.
  void fill_bytes_with_input(std::span<uint8_t> out, std::span<const uint8_t>) override {
    if (out.size() > budget_) {
      throw Botan::PRNG_Unseeded("rationed");
    }
    budget_ -= out.size();
    sys_.randomize(out);
  }
  size_t budget_;
  Botan::System_RNG sys_;
};

TEST(IdentityTest, ExportOfWrongLengthIsRefused) {
  // 95 and 97 sit on either side of the right size, 0 is the empty export, and 192 is exactly two
  // exports, so neither a short read nor ignored trailing bytes would pass.
  for (size_t n : {size_t{0}, size_t{95}, size_t{97}, size_t{192}}) {
    auto id = NewIdentityFromPrivate(Bytes(n, 7));
    ASSERT_FALSE(id.ok()) << n;
    EXPECT_EQ(id.error().Message(),
              "securechannel: private identity has length " + std::to_string(n) + ", want 96");
  }
}

TEST(IdentityTest, SigningHalfFollowsRFC8032) {
  // RFC 8032 section 7.1, test 1.
  const Bytes seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes exp = seed;
  // The vector supplies just the first 32 bytes. The other 64 become the ML-KEM half, and their
  // value has no effect on the signing key checked here.
  exp.resize(PrivateIdentitySize, 0x55);
  auto id = NewIdentityFromPrivate(exp);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ((*id)->Sign, pub);
  // SignKey is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  Bytes signKey = seed;
  signKey.insert(signKey.end(), pub.begin(), pub.end());
  EXPECT_EQ(Bytes((*id)->SignKey.begin(), (*id)->SignKey.end()), signKey);
  EXPECT_TRUE((*id)->wellFormed());

  // The empty message's signature from the same test vector.
  auto sig = (*id)->sign({});
  ASSERT_TRUE(sig.ok());
  // Ed25519 signatures are deterministic, so the exact bytes can be compared.
  EXPECT_EQ(*sig, fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(ed25519Verify(pub, {}, *sig));
  const uint8_t other[] = {1};
  EXPECT_FALSE(ed25519Verify(pub, other, *sig));
}

TEST(IdentityTest, GenerateExportRebuildKeepsEverything) {
  auto gen = NewIdentity();
  ASSERT_TRUE(gen.ok()) << gen.error().Message();
  // This reference points into the object held by gen, which must outlive it.
  const Identity& a = **gen;
  EXPECT_TRUE(a.wellFormed());
  const SecretBytes exp = a.PrivateBytes();
  ASSERT_EQ(exp.size(), PrivateIdentitySize);
  // The export starts with the signing seed, which is also the first half of SignKey.
  EXPECT_TRUE(std::equal(exp.begin(), exp.begin() + 32, a.SignKey.begin()));

  auto rebuilt = NewIdentityFromPrivate(exp);
  ASSERT_TRUE(rebuilt.ok());
  const Identity& b = **rebuilt;
  EXPECT_EQ(b.PrivateBytes(), exp);
  EXPECT_EQ(b.Public(), a.Public());
  EXPECT_EQ(b.Fingerprint(), a.Fingerprint());
  EXPECT_EQ(b.SignKey, a.SignKey);

  // Two generations never collide.
  auto other = NewIdentity();
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->PrivateBytes(), exp);
}

TEST(IdentityTest, GenerationFailuresNameTheKeyAndKeepTheCause) {
  // Botan's Null_RNG throws on any request for bytes, so generation stops at the first key.
  Botan::Null_RNG none;
  auto noSign = NewIdentity(none);
  ASSERT_FALSE(noSign.ok());
  // rfind with position 0 is a starts-with test. The text after the prefix comes from the cause
  // and is left open.
  EXPECT_EQ(noSign.error().Message().rfind("securechannel: generating signing key: ", 0), 0u)
      << noSign.error().Message();
  EXPECT_FALSE(noSign.error().Unwrap().ok());

  // The signing seed uses up the whole budget, so the ML-KEM step finds 0 bytes left and is the
  // one to fail. This also fixes the order in which the two keys are generated.
  RationedRNG onlySeed(SignSeedSize);
  auto noKEM = NewIdentity(onlySeed);
  ASSERT_FALSE(noKEM.ok());
  EXPECT_EQ(noKEM.error().Message().rfind("securechannel: generating ML-KEM key: ", 0), 0u)
      << noKEM.error().Message();
  EXPECT_FALSE(noKEM.error().Unwrap().ok());

  // 96 bytes suffice: 32 for the signing seed and 64 for d and z. A generator that drew more than
  // it exports would throw here.
  RationedRNG enough(PrivateIdentitySize);
  EXPECT_TRUE(NewIdentity(enough).ok());
}

TEST(IdentityTest, PublicEncodingLayout) {
  // The fill changes the keys but must not change the length prefixes. Each prefix is two bytes,
  // big-endian: 0x0020 is 32 at offset 0, and 0x0620 is 1568 at offset 34, after 2 + 32 bytes. The
  // total is 2 + 32 + 2 + 1568 = 1604.
  for (uint8_t fill : {0x00, 0x01, 0xff}) {
    const Bytes enc = identityFrom(fill)->Public().marshalBinary();
    ASSERT_EQ(enc.size(), PublicIdentitySize);
    EXPECT_EQ(enc[0], 0x00);
    EXPECT_EQ(enc[1], 0x20);
    EXPECT_EQ(enc[34], 0x06);
    EXPECT_EQ(enc[35], 0x20);
  }
}

TEST(IdentityTest, FingerprintMatchesIndependentSHA512) {
  // Expected prefixes computed with an independent SHA-512 (Python hashlib).
  PublicIdentity empty;
  EXPECT_EQ(empty.Fingerprint(), "ec2d-5769-1d9b-2d40");  // SHA-512 of 00 00 00 00
  PublicIdentity fixed{Bytes(32, 0x01), Bytes(1568, 0x02)};
  // The four groups hold 16 hex digits, the first 8 bytes of the hash.
  EXPECT_EQ(fixed.Fingerprint(), "f878-2789-10e5-9ac8");
}

// Every other identity test is a round trip, which a swapped d and z in the
// ML-KEM half of the export would pass while every stored identity silently
// changed. These fingerprints come from an independent implementation
// (Ed25519 from the first 32 bytes, ML-KEM-1024 KeyGen_internal(d, z) from
// bytes 32..63 and 64..95).
TEST(IdentityTest, ExportKnownAnswersPinTheSeedOrder) {
  struct Case {
    uint8_t first;  // byte i of the export is first + i
    const char* fingerprint;
  };
  const Case cases[] = {{0x00, "e238-3ebd-191a-4074"}, {0x64, "945e-eed0-5697-0318"}};
  for (const Case& c : cases) {
    Bytes exp(PrivateIdentitySize);
    // Bytes run from 0 to 95 in the first case and from 100 to 195 in the second, so nothing wraps
    // and no two bytes of an export are equal. Swapping any two parts therefore changes the keys.
    for (size_t i = 0; i < exp.size(); ++i) exp[i] = static_cast<uint8_t>(c.first + i);
    auto id = NewIdentityFromPrivate(exp);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    // The cast to int makes a failure print a number instead of a character.
    EXPECT_EQ(id.value()->Fingerprint(), c.fingerprint) << int{c.first};
    EXPECT_EQ(id.value()->PrivateBytes(), SecretBytes(exp.begin(), exp.end()));
  }
}

TEST(IdentityTest, FingerprintShapeAndSensitivity) {
  const std::regex shape("^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$");
  const PublicIdentity a = identityFrom(1)->Public();
  const PublicIdentity b = identityFrom(2)->Public();
  for (const auto& fp : {a.Fingerprint(), b.Fingerprint(), identityFrom(1)->Fingerprint()}) {
    EXPECT_EQ(fp.size(), FingerprintSize);
    EXPECT_TRUE(std::regex_match(fp, shape)) << fp;
  }
  EXPECT_EQ(identityFrom(1)->Fingerprint(), a.Fingerprint());

  // Each mixed identity shares one half with a. If the hash skipped either field, one of the two
  // would have the same fingerprint as a.
  PublicIdentity sameSignOtherKEM{a.Sign, b.KEM};
  PublicIdentity sameKEMOtherSign{b.Sign, a.KEM};
  EXPECT_NE(sameSignOtherKEM.Fingerprint(), a.Fingerprint());
  EXPECT_NE(sameKEMOtherSign.Fingerprint(), a.Fingerprint());
  EXPECT_NE(sameSignOtherKEM.Fingerprint(), sameKEMOtherSign.Fingerprint());
}

TEST(IdentityTest, ParserRefusesMalformedEncodings) {
  const Bytes good = identityFrom(3)->Public().marshalBinary();
  auto withExtra = good;
  withExtra.push_back(0);
  // The length prefixes here match their contents, so the framing is sound and the refusal has to
  // come from the key size.
  Bytes sign33;
  appendField16(sign33, Bytes(33, 1));
  appendField16(sign33, Bytes(1568, 2));
  Bytes kem1567;
  appendField16(kem1567, Bytes(32, 1));
  appendField16(kem1567, Bytes(1567, 2));
  Bytes secondMissing;
  appendField16(secondMissing, Bytes(32, 1));
  // This has the same 1604 bytes in total as a good encoding, so a check on the overall length
  // would miss it. The size of each field has to be checked.
  Bytes swapped;
  appendField16(swapped, Bytes(1568, 2));
  appendField16(swapped, Bytes(32, 1));

  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"first length beyond input", {0x00, 0x20, 1, 2, 3}},
      {"extra trailing byte", withExtra},
      {"sign of 33 bytes", sign33},
      {"kem of 1567 bytes", kem1567},
      {"second field missing", secondMissing},
      {"second length cut", Bytes(good.begin(), good.begin() + 35)},
      {"fields swapped", swapped},
      {"truncated kem", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    auto got = unmarshalPublicIdentity(c.input);
    ASSERT_FALSE(got.ok()) << c.name;
    // Framing and size faults all give the same error, so callers cannot tell the cases apart.
    EXPECT_EQ(got.error(), ErrInvalidPeerKeyMaterial()) << c.name;
    EXPECT_EQ(got.error().Message(), "securechannel: invalid peer key material");
  }
}

TEST(IdentityTest, ParseThenEncodeIsIdentity) {
  const PublicIdentity pub = identityFrom(4)->Public();
  const Bytes enc = pub.marshalBinary();
  auto parsed = unmarshalPublicIdentity(enc);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->valid());
  EXPECT_EQ(*parsed, pub);
  EXPECT_EQ(parsed->marshalBinary(), enc);
}

TEST(IdentityTest, WellFormedNeedsAllThreeParts) {
  // A default identity has no KEM key, and Public() must cope with that by leaving the field
  // empty.
  Identity none;
  EXPECT_FALSE(none.wellFormed());
  EXPECT_TRUE(none.Public().KEM.empty());
  // This copies the identity out of a temporary shared pointer, so the damage below stays within
  // the copy.
  Identity noKEM = *identityFrom(5);
  noKEM.kem.reset();
  EXPECT_FALSE(noKEM.wellFormed());
  Identity shortSign = *identityFrom(5);
  shortSign.Sign.pop_back();
  EXPECT_FALSE(shortSign.wellFormed());
  Identity shortKey = *identityFrom(5);
  shortKey.SignKey.pop_back();
  EXPECT_FALSE(shortKey.wellFormed());
  // Signing checks its key too: 63 bytes give an error result, not a signature.
  EXPECT_FALSE(shortKey.sign({}).ok());
}

TEST(PrimitivesTest, StaticKEMRoundTripAndCiphertextLength) {
  Botan::System_RNG rng;
  auto id = identityFrom(6);
  auto ek = parseMLKEMPublicKey(id->Public().KEM);
  ASSERT_TRUE(ek.ok()) << ek.error().Message();
  auto enc = mlkemEncapsulate(**ek, rng);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->ciphertext.size(), KEMCiphertextSize);
  auto ss = id->decapsulate(enc->ciphertext);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, enc->sharedSecret);
  // Another identity's key decapsulates to something else (implicit rejection), without error.
  auto wrong = identityFrom(7)->decapsulate(enc->ciphertext);
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(*wrong, enc->sharedSecret);
  // Only the length is refused.
  Bytes shortCt(enc->ciphertext.begin(), enc->ciphertext.end() - 1);
  EXPECT_FALSE(id->decapsulate(shortCt).ok());
}

TEST(PrimitivesTest, EncapsulationKeyInputCheck) {
  auto okKey = identityFrom(8)->Public().KEM;
  EXPECT_TRUE(parseMLKEMPublicKey(okKey).ok());
  // The length is right, so the refusal rests on the values. Coefficients are packed in 12 bits,
  // so all-ones bytes decode to 4095, above the largest allowed value of 3328.
  EXPECT_FALSE(parseMLKEMPublicKey(Bytes(1568, 0xff)).ok());  // coefficients >= q
  EXPECT_FALSE(parseMLKEMPublicKey(Bytes(okKey.begin(), okKey.end() - 1)).ok());
}

TEST(PrimitivesTest, EphemeralExchanges) {
  Botan::System_RNG rng;
  auto a = generateX25519(rng);
  auto b = generateX25519(rng);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->pub.size(), 32u);
  auto ab = x25519Agree(*a->priv, b->pub);
  auto ba = x25519Agree(*b->priv, a->pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
  // Low-order points give an all-zero result, which is refused.
  EXPECT_FALSE(x25519Agree(*a->priv, Bytes(32, 0)).ok());
  // X25519 encodes numbers with the low byte first, so this is the point u = 1, which is of low
  // order just like u = 0 above.
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519Agree(*a->priv, one).ok());
  EXPECT_FALSE(parseX25519PublicKey(Bytes(31, 9)).ok());
  EXPECT_TRUE(parseX25519PublicKey(b->pub).ok());

  auto kp = generateMLKEM(rng);
  ASSERT_TRUE(kp.ok());
  ASSERT_EQ(kp->encapsulationKey.size(), KEMEncapsulationKeySize);
  auto ek = parseMLKEMPublicKey(kp->encapsulationKey);
  ASSERT_TRUE(ek.ok());
  auto enc = mlkemEncapsulate(**ek, rng);
  ASSERT_TRUE(enc.ok());
  auto ss = mlkemDecapsulate(*kp->priv, enc->ciphertext);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, enc->sharedSecret);
}

TEST(PrimitivesTest, VerifyRefusesMalformedInputs) {
  auto id = identityFrom(9);
  const uint8_t msg[] = {'h', 'i'};
  auto sig = id->sign(msg);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(ed25519Verify(id->Sign, msg, *sig));
  EXPECT_FALSE(ed25519Verify(id->Sign, msg, Bytes(sig->begin(), sig->end() - 1)));
  // A key of the wrong length makes verification return false, the same as a bad signature, so
  // callers have one outcome to handle.
  EXPECT_FALSE(ed25519Verify(Bytes(31, 1), msg, *sig));
  EXPECT_FALSE(ed25519Verify(identityFrom(10)->Sign, msg, *sig));
  Bytes flipped = *sig;
  // One flipped bit keeps the length at 64, so this reaches the signature check itself.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(id->Sign, msg, flipped));
}

}  // namespace
}  // namespace securechannel
