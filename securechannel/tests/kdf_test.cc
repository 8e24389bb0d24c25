// Key schedule: labels, transcripts, handshake key, seals, signature inputs and chain keys.
//
// The known answers below were computed independently with Python's hashlib
// and hmac (SHA-512, HKDF-SHA-512 per RFC 5869) from the fixed inputs here.
#include "securechannel/kdf.h"

#include <gtest/gtest.h>

#include "securechannel/messages.h"
#include "securechannel/primitives.h"

namespace securechannel {
namespace {

Bytes fromHex(std::string_view hex) { return Botan::hex_decode(hex); }
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Each field has its own fill value, so swapping two arguments of equal size changes the result.
// The sizes are those of real messages: 1604 is an encoded public identity, 1568 an ML-KEM-1024
// key or ciphertext, 64 a signature and 32 a shared secret.
struct Fixture {
  Bytes ce = filled(32, 1), cek = filled(1568, 2), se = filled(32, 3), cte = filled(1568, 4);
  Bytes ssEX = filled(32, 5), ssEK = filled(32, 6), ssS = filled(32, 7), ssC = filled(32, 8);
  Bytes idS = filled(1604, 9), sigS = filled(64, 10), cts = filled(1568, 11), idC = filled(1604, 12),
        sigC = filled(64, 13), ctc = filled(1568, 14);
};

// The constants build on each other: kT2 goes into kHK and kTf, and kTf goes into the two chain
// keys. A change to the first transcript therefore invalidates all of them.
const Bytes kT2 = fromHex(
    "815e9263d0dff90f4c68cb270fe0860cbd5d3b322180a01aac0cc2d5d9d82334"
    "686bd70f41eb5007beb05f7f4a537350a89cd6964e04c93a98f3362c8c2932e0");
const Bytes kHK = fromHex(
    "6aabb71c8ea90f336b7d9b6aa904449b002aea453d592fbeaa9f0fd6c18be9ae"
    "84713ef2f0701cb21cbe30db59604e0a5cd3a27db390d8b074c8792bf73e7cc9");
const Bytes kTf = fromHex(
    "9c84202c9491ea4377b1772ad64fec7bdf4890bfc1723808771ab9800a9ce317"
    "2167da5981a58cf8ea255f6b09571a4d644d9917282a78696a17705ca1cf058d");
const Bytes kC2S = fromHex("94bd59861d97cf6e5e6eddb7178970ed0acb5fb38af6c674e0be9ffd5465e919");
const Bytes kS2C = fromHex("7c7532e7d90cabf2f6f093b31aad7f29fcd34f9635e5c9d711ebbef7bf6922d3");

// Copies a secret into a plain vector so it can be compared with the constants above.
Bytes asBytes(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

TEST(KdfTest, LabelsCarryZeroBytesExactlyWhereTheyBelong) {
  const struct {
    std::string_view label;
    size_t size;
    bool zeroTerminated;
  } cases[] = {
      {labelTranscript2, 25, true}, {labelFinal, 19, true},         {labelServerAuth, 25, true},
      {labelClientAuth, 25, true},  {infoHandshakeKey, 26, false}, {infoC2SRatchet, 24, false},
      {infoS2CRatchet, 24, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.size(), c.size) << c.label;
    EXPECT_EQ(c.label.back() == '\0', c.zeroTerminated) << c.label;
    EXPECT_EQ(c.label.substr(0, 12), "KORVEX-SC-v3");
    // Together with the check on the last byte, this rules out a zero in the middle of a label.
    EXPECT_EQ(std::count(c.label.begin(), c.label.end(), '\0'), c.zeroTerminated ? 1 : 0);
  }
  // The three handshake seals share one key, so their nonces have to differ. They do so in the
  // first byte.
  for (auto [nonce, first] : {std::pair{nonce1, 1}, std::pair{nonce2, 2}, std::pair{nonce3, 3}}) {
    EXPECT_EQ(nonce[0], first);
    EXPECT_TRUE(std::all_of(nonce.begin() + 1, nonce.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(KdfTest, KnownAnswers) {
  Fixture f;
  // The count is the 25-byte label with no length prefix, then four fields with 4-byte prefixes:
  // 25 + 36 + 1572 + 36 + 1572 = 3241.
  const Bytes t2 = transcript2(f.ce, f.cek, f.se, f.cte);  // 3241 bytes hashed
  EXPECT_EQ(t2, kT2);
  auto hk = deriveHandshakeKey(f.ssEX, f.ssEK, t2);
  ASSERT_TRUE(hk.ok());
  EXPECT_EQ(asBytes(*hk), kHK);
  // Again the label has no prefix and each field has one, T2 included: 19 + 68 + 1608 + 68 + 1572
  // + 1608 + 68 + 1572 = 6583.
  const Bytes tf = finalTranscript(t2, f.idS, f.sigS, f.cts, f.idC, f.sigC, f.ctc);  // 6583 bytes hashed
  EXPECT_EQ(tf, kTf);
  auto keys = deriveSessionRatchets(f.ssEX, f.ssEK, f.ssS, f.ssC, tf);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(asBytes(keys->ckC2S), kC2S);
  EXPECT_EQ(asBytes(keys->ckS2C), kS2C);
  // The two directions differ in their info label, which must be enough to separate the keys.
  EXPECT_NE(keys->ckC2S, keys->ckS2C);
}

TEST(KdfTest, SignatureInputs) {
  Fixture f;
  const Bytes server = signedServerAuth(kT2, f.idS);
  // Unlike in the transcripts, the label is a length-prefixed field here: (4 + 25) + (4 + 64) + (4
  // + 1604) = 1705.
  ASSERT_EQ(server.size(), 1705u);
  EXPECT_EQ(Bytes(server.begin(), server.begin() + 4), (Bytes{0, 0, 0, 0x19}));
  // The 29 - 4 = 25 bytes compared include the label's final zero.
  EXPECT_EQ(std::string(server.begin() + 4, server.begin() + 29), labelServerAuth);
  EXPECT_EQ(Bytes(server.begin() + 29, server.begin() + 33), (Bytes{0, 0, 0, 64}));

  const Bytes client = signedClientAuth(kT2, f.idS, f.idC, f.cts);
  // The client signs more than the server does: 29 + 68 + 1608 + 1608 + 1572 = 4885, with both
  // identities and the ciphertext sent to the server.
  ASSERT_EQ(client.size(), 4885u);
  EXPECT_EQ(std::string(client.begin() + 4, client.begin() + 29), labelClientAuth);
  EXPECT_EQ(client, concatFields({Bytes(labelClientAuth.begin(), labelClientAuth.end()), kT2, f.idS, f.idC, f.cts}));
  // One role's input never equals the other's.
  EXPECT_NE(Bytes(server.begin() + 4, server.begin() + 29), Bytes(client.begin() + 4, client.begin() + 29));
}

TEST(KdfTest, TranscriptBindsEveryByteAndEveryBoundary) {
  Fixture f;
  const Bytes base = transcript2(f.ce, f.cek, f.se, f.cte);
  for (int which = 0; which < 4; which++) {
    // 31 is the last byte of the 32-byte fields and an inner byte of the longer ones. Four fields
    // at two positions give eight transcripts.
    for (size_t pos : {size_t{0}, size_t{31}}) {
      // A fresh copy each time keeps the difference from base to a single bit.
      Fixture g;
      Bytes* parts[] = {&g.ce, &g.cek, &g.se, &g.cte};
      (*parts[which])[pos] ^= 0x80;
      EXPECT_NE(transcript2(g.ce, g.cek, g.se, g.cte), base) << which << "/" << pos;
    }
  }
  // Moving one byte from ce to cek keeps the concatenation but not the transcript.
  Bytes ce31(f.ce.begin(), f.ce.end() - 1);
  // 31 + 1569 is the same 1600 bytes as 32 + 1568, so the length prefixes are what tells the two
  // apart.
  Bytes cek1569 = f.cek;
  cek1569.insert(cek1569.begin(), f.ce.back());
  EXPECT_NE(transcript2(ce31, cek1569, f.se, f.cte), base);
  // Order matters.
  EXPECT_NE(transcript2(f.se, f.cek, f.ce, f.cte), base);
}

TEST(KdfTest, SealOpensOnlyWithItsOwnNonceTranscriptAndKey) {
  Fixture f;
  const Bytes hk = kHK;
  auto sealed = sealServerIdentity(hk, kT2, f.idS, f.sigS);
  ASSERT_TRUE(sealed.ok());
  // The plaintext is two prefixed fields, 1608 + 68 = 1676 bytes, and the tag adds 32.
  EXPECT_EQ(sealed->size(), Server1PlaintextSize + SealTagSize);  // 1708

  auto opened = openServerIdentity(hk, kT2, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->idS, f.idS);
  EXPECT_EQ(opened->sigS, f.sigS);
  // openServerIdentity amounts to this call with nonce1 followed by a split into two fields.
  auto generic = openHandshake(hk, nonce1, kT2, *sealed);
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(*generic, concatFields({f.idS, f.sigS}));

  Bytes t2Flip = kT2;
  t2Flip[17] ^= 0x01;
  Bytes hkFlip = hk;
  // Changing the very last key byte shows that all 64 bytes reach the AEAD and none are cut off.
  hkFlip[63] ^= 0x80;
  const struct {
    const char* name;
    Bytes key;
    const HandshakeNonce* nonce;
    Bytes aad;
  } wrong[] = {
      {"nonce 2", hk, &nonce2, kT2},
      {"nonce 3", hk, &nonce3, kT2},
      {"T2 one bit off", hk, &nonce1, t2Flip},
      {"hk one bit off", hkFlip, &nonce1, kT2},
  };
  // Each row changes one input and leaves the others right, so the failure can be put down to that
  // input. The message is the same whichever it was.
  for (const auto& w : wrong) {
    auto got = openHandshake(w.key, *w.nonce, w.aad, *sealed);
    ASSERT_FALSE(got.ok()) << w.name;
    EXPECT_EQ(got.error().Message(), "korvex: message authentication failed") << w.name;
  }
  auto wrapped = openServerIdentity(hk, t2Flip, *sealed);
  ASSERT_FALSE(wrapped.ok());
  // The wrapper adds its own context in front of the AEAD's message and keeps the original as the
  // cause.
  EXPECT_EQ(wrapped.error().Message(), "securechannel: opening s1 identity: korvex: message authentication failed");
  EXPECT_FALSE(wrapped.error().Unwrap().ok());

  Bytes tampered = *sealed;
  tampered[100] ^= 0x04;
  EXPECT_FALSE(openServerIdentity(hk, kT2, tampered).ok());
}

TEST(KdfTest, SealErrors) {
  Fixture f;
  // A blob that authenticates but is not two fields.
  auto oneField = sealHandshake(kHK, nonce1, kT2, concatFields({f.idS}));
  ASSERT_TRUE(oneField.ok());
  auto split = openServerIdentity(kHK, kT2, *oneField);
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error(), ErrInvalidPeerKeyMaterial());

  // The AEAD's own creation error passes through unchanged.
  auto badKey = sealHandshake(Bytes(32, 1), nonce1, kT2, f.ctc);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().Message(), "korvex: AEAD key must be exactly 64 bytes");
  EXPECT_FALSE(openHandshake(Bytes(65, 1), nonce1, kT2, f.ctc).ok());

  // Blobs too short to hold a tag are refused, not read past.
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}}) {
    auto got = openHandshake(kHK, nonce2, kT2, Bytes(n, 0));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_EQ(got.error().Message(), "korvex: message authentication failed") << n;
  }

  // Sizes of the other two sealed members of correct messages.
  auto c2 = sealHandshake(kHK, nonce2, kT2, concatFields({f.idC, f.sigC, f.cts}));
  // The ciphertext is sealed bare, without a length prefix, so the size is 1568 + 32.
  auto s2 = sealHandshake(kHK, nonce3, kT2, f.ctc);
  ASSERT_TRUE(c2.ok() && s2.ok());
  EXPECT_EQ(c2->size(), 3280u);
  EXPECT_EQ(s2->size(), 1600u);
}

TEST(KdfTest, ScrubZeroesInPlace) {
  Fixture f;
  SecretBytes hk(kHK.begin(), kHK.end());
  Bytes empty;
  // Plain and secret buffers can be mixed in one call, and an empty one is allowed.
  scrub({f.ssEX, f.ssEK, f.ssS, f.ssC, hk, empty});
  for (const auto* b : {&f.ssEX, &f.ssEK, &f.ssS, &f.ssC}) {
    // The size check matters because all_of is true for an empty vector: a scrub that cleared the
    // buffers would otherwise pass.
    EXPECT_EQ(b->size(), 32u);
    EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](uint8_t v) { return v == 0; }));
  }
  EXPECT_TRUE(std::all_of(hk.begin(), hk.end(), [](uint8_t v) { return v == 0; }));
}

// Both ends of a handshake, computed with the real primitives, agree on every
// derived value, and the sealed members and lines have their fixed sizes.
TEST(KdfTest, BothSidesDeriveTheSameKeys) {
  Botan::System_RNG rng;
  // The long-term identities are fixed but the ephemeral keys are random, so the two sides are
  // compared with each other and not with known answers.
  auto server = NewIdentityFromPrivate(Bytes(PrivateIdentitySize, 0x21));
  auto client = NewIdentityFromPrivate(Bytes(PrivateIdentitySize, 0x42));
  ASSERT_TRUE(server.ok() && client.ok());

  // c1
  auto cx = generateX25519(rng);
  auto ck = generateMLKEM(rng);
  ASSERT_TRUE(cx.ok() && ck.ok());
  // s1
  auto sx = generateX25519(rng);
  auto cekParsed = parseMLKEMPublicKey(ck->encapsulationKey);
  ASSERT_TRUE(sx.ok() && cekParsed.ok());
  auto eph = mlkemEncapsulate(**cekParsed, rng);
  ASSERT_TRUE(eph.ok());
  auto ssEXs = x25519Agree(*sx->priv, cx->pub);
  ASSERT_TRUE(ssEXs.ok());
  // The transcript covers the ciphertext, so the server has to encapsulate before it can derive
  // the handshake key.
  const Bytes t2s = transcript2(cx->pub, ck->encapsulationKey, sx->pub, eph->ciphertext);
  auto hks = deriveHandshakeKey(*ssEXs, eph->sharedSecret, t2s);
  ASSERT_TRUE(hks.ok());
  const Bytes idS = (*server)->Public().marshalBinary();
  auto sigS = (*server)->sign(signedServerAuth(t2s, idS));
  ASSERT_TRUE(sigS.ok());
  auto s1blob = sealServerIdentity(*hks, t2s, idS, *sigS);
  ASSERT_TRUE(s1blob.ok());
  EXPECT_EQ(s1blob->size(), 1708u);

  // client reads s1
  auto ssEXc = x25519Agree(*cx->priv, sx->pub);
  auto ssEKc = mlkemDecapsulate(*ck->priv, eph->ciphertext);
  ASSERT_TRUE(ssEXc.ok() && ssEKc.ok());
  const Bytes t2c = transcript2(cx->pub, ck->encapsulationKey, sx->pub, eph->ciphertext);
  EXPECT_EQ(t2c, t2s);
  auto hkc = deriveHandshakeKey(*ssEXc, *ssEKc, t2c);
  ASSERT_TRUE(hkc.ok());
  EXPECT_EQ(*hkc, *hks);
  auto s1 = openServerIdentity(*hkc, t2c, *s1blob);
  ASSERT_TRUE(s1.ok());
  auto serverPub = unmarshalPublicIdentity(s1->idS);
  ASSERT_TRUE(serverPub.ok());
  // The key comes from the identity in the same blob, so this proves that the sender holds the
  // matching private key.
  EXPECT_TRUE(ed25519Verify(serverPub->Sign, signedServerAuth(t2c, s1->idS), s1->sigS));
  // A server signature never passes as a client one.
  EXPECT_FALSE(ed25519Verify(serverPub->Sign, signedClientAuth(t2c, s1->idS, s1->idS, {}), s1->sigS));

  // c2
  auto staticS = parseMLKEMPublicKey(serverPub->KEM);
  ASSERT_TRUE(staticS.ok());
  // This encapsulates to the server's long-term key. The resulting secret enters the chain keys,
  // so a peer must hold that private key to arrive at them.
  auto toServer = mlkemEncapsulate(**staticS, rng);
  ASSERT_TRUE(toServer.ok());
  const Bytes idC = (*client)->Public().marshalBinary();
  // The signature covers the ciphertext, so encapsulation has to come first.
  auto sigC = (*client)->sign(signedClientAuth(t2c, s1->idS, idC, toServer->ciphertext));
  ASSERT_TRUE(sigC.ok());
  auto c2blob = sealHandshake(*hkc, nonce2, t2c, concatFields({idC, *sigC, toServer->ciphertext}));
  ASSERT_TRUE(c2blob.ok());
  auto c2line = encodeJSONLine(msgClient2{"c2", b64(*c2blob)});
  ASSERT_TRUE(c2line.ok());
  // The base64 text of the 3280-byte blob makes up most of the 4395 bytes, and the 1 is the line
  // ending.
  EXPECT_EQ(c2line->size(), 4395u + 1);

  // server reads c2, answers s2
  auto c2plain = openHandshake(*hks, nonce2, t2s, *c2blob);
  ASSERT_TRUE(c2plain.ok());
  auto c2 = splitClient2(*c2plain);
  ASSERT_TRUE(c2.ok());
  auto clientPub = unmarshalPublicIdentity(c2->idC);
  ASSERT_TRUE(clientPub.ok());
  // The server puts its own idS into the signed input, so a client signature made for another
  // server would not verify.
  EXPECT_TRUE(ed25519Verify(clientPub->Sign, signedClientAuth(t2s, idS, c2->idC, c2->cts), c2->sigC));
  auto ssSs = (*server)->decapsulate(c2->cts);
  ASSERT_TRUE(ssSs.ok());
  auto staticC = parseMLKEMPublicKey(clientPub->KEM);
  ASSERT_TRUE(staticC.ok());
  auto toClient = mlkemEncapsulate(**staticC, rng);
  ASSERT_TRUE(toClient.ok());
  auto s2blob = sealHandshake(*hks, nonce3, t2s, toClient->ciphertext);
  ASSERT_TRUE(s2blob.ok());
  const Bytes tfS = finalTranscript(t2s, idS, *sigS, c2->cts, c2->idC, c2->sigC, toClient->ciphertext);
  // The secrets go in as ssEX, ssEK, ssS, ssC on both sides. The server got ssS by decapsulating
  // and ssC by encapsulating, while for the client it is the other way round.
  auto keysS = deriveSessionRatchets(*ssEXs, eph->sharedSecret, *ssSs, toClient->sharedSecret, tfS);
  ASSERT_TRUE(keysS.ok());

  // client reads s2
  auto ctc = openHandshake(*hkc, nonce3, t2c, *s2blob);
  ASSERT_TRUE(ctc.ok());
  ASSERT_EQ(ctc->size(), KEMCiphertextSize);
  auto ssCc = (*client)->decapsulate(*ctc);
  ASSERT_TRUE(ssCc.ok());
  // Built from the client's own view: received values for the server's fields, its own for the
  // rest. Any difference would change both chain keys.
  const Bytes tfC = finalTranscript(t2c, s1->idS, s1->sigS, toServer->ciphertext, idC, *sigC, *ctc);
  EXPECT_EQ(tfC, tfS);
  auto keysC = deriveSessionRatchets(*ssEXc, *ssEKc, toServer->sharedSecret, *ssCc, tfC);
  ASSERT_TRUE(keysC.ok());
  EXPECT_EQ(keysC->ckC2S, keysS->ckC2S);
  EXPECT_EQ(keysC->ckS2C, keysS->ckS2C);
  EXPECT_NE(keysC->ckC2S, keysC->ckS2C);

  // A responder without the static key behind idS derives other chain keys.
  auto impostor = NewIdentityFromPrivate(Bytes(PrivateIdentitySize, 0x99));
  ASSERT_TRUE(impostor.ok());
  // Decapsulating with the wrong key returns an unrelated secret and no error, so nothing fails at
  // this point.
  auto wrongSS = (*impostor)->decapsulate(c2->cts);
  ASSERT_TRUE(wrongSS.ok());
  // All other inputs are the server's real ones, so the wrong ssS alone accounts for the different
  // key.
  auto keysI = deriveSessionRatchets(*ssEXs, eph->sharedSecret, *wrongSS, toClient->sharedSecret, tfS);
  ASSERT_TRUE(keysI.ok());
  EXPECT_NE(keysI->ckC2S, keysC->ckC2S);
}

}  // namespace
}  // namespace securechannel
