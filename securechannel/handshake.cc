// The client and server handshake drivers: deadline, four lines, authentication, trust decision, key confirmation.
#include "securechannel/handshake.h"

#include <algorithm>

#include "runtime/scheduler.h"
#include "securechannel/kdf.h"
#include "securechannel/primitives.h"

namespace securechannel {

namespace {

const qm::Error& errIdentityRequired() {
  static const qm::Error e = qm::Error::New("securechannel: Config.Identity is required");
  return e;
}

const qm::Error& errMalformedIdentity() {
  static const qm::Error e = qm::Error::New("securechannel: malformed local identity");
  return e;
}

const qm::Error& errClientNeedsTrust() {
  static const qm::Error e = qm::Error::New(
      "securechannel: client requires a TrustStore, an ExpectedServerFingerprint, or explicit InsecureSkipVerify");
  return e;
}

// With cfg.Rand set, the reference points at the caller's generator, which cfg keeps alive, so cfg
// must outlive its use. Otherwise the handshakes share one static system generator.
Botan::RandomNumberGenerator& randomSource(const Config& cfg) {
  if (cfg.Rand) return *cfg.Rand;
  static Botan::System_RNG system;
  return system;
}

using ChannelResult = qm::Result<std::unique_ptr<Channel>>;

// B1 and B2: the deadline over the whole exchange, and the buffered reader and
// writer that the channel inherits.
struct Prologue {
  // Bytes read past a handshake line stay in this buffer, so the channel has to take over this
  // very reader. The drivers' references to it survive the move, because moving the unique_ptr
  // leaves the reader where it is.
  std::unique_ptr<rt::BufferedReader> br;
  std::unique_ptr<rt::BufferedWriter> bw;
};

qm::Result<Prologue> begin(rt::Stream& conn, const Config& cfg) {
  rt::Scheduler* s = rt::Scheduler::Current();
  // An absolute time, set once: with the default 15 s, the four lines and both fins share those 15
  // s, and a peer that trickles bytes gains no extra time.
  if (qm::Error e = conn.SetDeadline(s->Now() + cfg.HandshakeTimeout)) {
    return qm::Error::Wrap("securechannel: setting handshake deadline", e);
  }
  Prologue p;
  p.br = std::make_unique<rt::BufferedReader>(conn, rt::kBufferSize);
  p.bw = std::make_unique<rt::BufferedWriter>(conn, rt::kBufferSize);
  return p;
}

// E1 and E2.
ChannelResult finish(rt::Stream& conn, std::unique_ptr<Channel> ch) {
  // The zero time removes the deadline. Left in place, it would still apply to the stream once the
  // channel is in use.
  if (qm::Error e = conn.SetDeadline(rt::Time{})) return qm::Error::Wrap("securechannel: clearing deadline", e);
  return ch;
}

// cfg is held by reference across suspensions. That works because run keeps its defaulted copy in
// its own frame until this task has ended.
rt::Task<ChannelResult> clientHandshake(std::shared_ptr<rt::Stream> conn, const Config& cfg) {
  auto pro = begin(*conn, cfg);
  if (!pro.ok()) co_return pro.error();
  rt::BufferedReader& br = *pro->br;
  rt::BufferedWriter& bw = *pro->bw;
  const PublicIdentity local = cfg.Identity->Public();
  Botan::RandomNumberGenerator& rng = randomSource(cfg);

  auto eph = generateX25519(rng);
  if (!eph.ok()) co_return qm::Error::Wrap("securechannel: generating X25519 key", eph.error());
  auto ekem = generateMLKEM(rng);
  if (!ekem.ok()) co_return qm::Error::Wrap("securechannel: generating ephemeral ML-KEM key", ekem.error());
  const Bytes& ce = eph->pub;
  const Bytes& cek = ekem->encapsulationKey;

  msgClient1 c1{"c1", ProtocolVersion, b64(ce), b64(cek)};
  if (qm::Error e = co_await writeJSONLine(bw, c1, extensionMark(cfg.Extensions))) co_return e;

  msgServer1 s1;
  // Stays 0 unless the line carries a mark. With Extensions 1 and an answer of 3, ext below
  // becomes 1; with Extensions 0 it is 0 whatever the server answers.
  uint8_t answered = 0;
  if (qm::Error e = co_await readJSONLine(br, s1, &answered)) co_return e;
  // Only an answer to our own offer counts, and never above it.
  const uint8_t ext = std::min(cfg.Extensions, answered);
  auto s1v = acceptServer1(s1);
  if (!s1v.ok()) co_return s1v.error();
  auto se = parseX25519PublicKey(s1v->se);
  if (!se.ok()) co_return qm::Error::Wrap("securechannel: server ephemeral key rejected", se.error());
  auto ssEX = x25519Agree(*eph->priv, *se);
  if (!ssEX.ok()) co_return qm::Error::Wrap("securechannel: X25519 agreement failed", ssEX.error());
  auto ssEK = mlkemDecapsulate(*ekem->priv, s1v->cte);
  if (!ssEK.ok()) co_return qm::Error::Wrap("securechannel: ephemeral ML-KEM decapsulation failed", ssEK.error());

  // The server computes T2 from the same four values in the same order. The handshake key and both
  // signatures are built on T2, so the order must not change on one side alone.
  const Bytes T2 = transcript2(ce, cek, *se, s1v->cte);
  auto hk = deriveHandshakeKey(*ssEX, *ssEK, T2);
  if (!hk.ok()) co_return hk.error();
  auto sid = openServerIdentity(*hk, T2, s1v->enc);
  if (!sid.ok()) co_return sid.error();
  auto server = unmarshalPublicIdentity(sid->idS);
  if (!server.ok()) co_return qm::Error::Wrap("securechannel: server identity", server.error());
  // The key comes from the identity being checked, so this proves that the server holds that
  // identity's signing key, not that it is the server the caller wanted. CheckServer and
  // verifyServer decide that next.
  if (!ed25519Verify(server->Sign, signedServerAuth(T2, sid->idS), sid->sigS)) {
    co_return qm::Error::New("securechannel: server signature verification failed");
  }
  // The trust decision comes before anything about the client is sent.
  if (cfg.CheckServer) {
    if (qm::Error e = cfg.CheckServer(*server)) co_return e;
  }
  // Comes after CheckServer because it may write a pin: a server refused above leaves no trace in
  // the store.
  if (qm::Error e = verifyServer(cfg, *conn, *server)) co_return e;

  auto serverKEM = parseMLKEMPublicKey(server->KEM);
  if (!serverKEM.ok()) co_return qm::Error::Wrap("securechannel: server static KEM key rejected", serverKEM.error());
  // This secret goes to the server's long-term KEM key, while ssEK came from the client's
  // ephemeral one. The session keys take in both, along with ssEX and the secret the server
  // encapsulates to the client's long-term key.
  auto toServer = mlkemEncapsulate(**serverKEM, rng);
  if (!toServer.ok()) co_return toServer.error();
  const Bytes& cts = toServer->ciphertext;
  const Bytes idC = local.marshalBinary();
  // Signing T2, the server's identity, the client's own identity and cts together ties this
  // signature to one session with one server.
  auto sigC = cfg.Identity->sign(signedClientAuth(T2, sid->idS, idC, cts));
  if (!sigC.ok()) co_return sigC.error();
  // The field order idC, sigC, cts is what splitClient2 takes apart on the server. The same key hk
  // also seals s2, so the two blobs use different nonces, nonce2 here and nonce3 there.
  auto c2blob = sealHandshake(*hk, nonce2, T2, concatFields({idC, *sigC, cts}));
  if (!c2blob.ok()) co_return c2blob.error();
  msgClient2 c2{"c2", b64(*c2blob)};
  if (qm::Error e = co_await writeJSONLine(bw, c2)) co_return e;

  msgServer2 s2;
  if (qm::Error e = co_await readJSONLine(br, s2)) co_return e;
  auto s2blob = acceptServer2(s2);
  if (!s2blob.ok()) co_return s2blob.error();
  auto ctc = openHandshake(*hk, nonce3, T2, *s2blob);
  if (!ctc.ok()) co_return qm::Error::Wrap("securechannel: opening s2", ctc.error());
  // Checked before decapsulation, so a ciphertext of the wrong size gets its own error.
  if (ctc->size() != KEMCiphertextSize) co_return ErrServerKEMCiphertextLength();
  auto ssC = cfg.Identity->decapsulate(*ctc);
  if (!ssC.ok()) co_return qm::Error::Wrap("securechannel: static ML-KEM decapsulation failed", ssC.error());

  const Bytes Tf = finalTranscript(T2, sid->idS, sid->sigS, cts, idC, *sigC, *ctc);
  // The third secret belongs to the server's static key and the fourth to the client's, on both
  // sides. The server therefore passes its decapsulated secret third and its encapsulated one
  // fourth; swapping them on one side would make the chain keys differ.
  auto keys = deriveSessionRatchets(*ssEX, *ssEK, toServer->sharedSecret, *ssC, Tf);
  // Runs before the check of keys, so the secrets are wiped even when derivation fails. Nothing
  // below may use them or hk.
  scrub({*ssEX, *ssEK, toServer->sharedSecret, *ssC, *hk});
  if (!keys.ok()) co_return keys.error();

  // After this call pro no longer owns the reader and writer, and server has been moved from. The
  // chain keys go in the same order on both sides; the direction bytes select which one sends.
  std::unique_ptr<Channel> ch = newChannel(conn, std::move(pro->br), std::move(pro->bw), cfg, keys->ckC2S, keys->ckS2C,
                                           DirClientToServer, DirServerToClient, std::move(*server));
  setSession(*ch, ext, Tf);
  // The client's fin goes first, so over an unbuffered stream the two sides
  // never wait on each other at once.
  if (qm::Error e = co_await ch->sendFin(Tf)) co_return e;
  if (qm::Error e = co_await ch->expectFin(Tf)) co_return e;
  co_return finish(*conn, std::move(ch));
}

rt::Task<ChannelResult> serverHandshake(std::shared_ptr<rt::Stream> conn, const Config& cfg) {
  auto pro = begin(*conn, cfg);
  if (!pro.ok()) co_return pro.error();
  rt::BufferedReader& br = *pro->br;
  rt::BufferedWriter& bw = *pro->bw;
  const PublicIdentity local = cfg.Identity->Public();
  Botan::RandomNumberGenerator& rng = randomSource(cfg);

  msgClient1 c1;
  uint8_t offered = 0;
  if (qm::Error e = co_await readJSONLine(br, c1, &offered)) co_return e;
  const uint8_t ext = std::min(cfg.Extensions, offered);
  auto c1v = acceptClient1(c1);
  if (!c1v.ok()) co_return c1v.error();
  auto ce = parseX25519PublicKey(c1v->ce);
  if (!ce.ok()) co_return qm::Error::Wrap("securechannel: client ephemeral key rejected", ce.error());
  auto cek = parseMLKEMPublicKey(c1v->cek);
  if (!cek.ok()) co_return qm::Error::Wrap("securechannel: client ephemeral KEM key rejected", cek.error());

  auto eph = generateX25519(rng);
  if (!eph.ok()) co_return qm::Error::Wrap("securechannel: generating X25519 key", eph.error());
  const Bytes& se = eph->pub;
  auto toClientEph = mlkemEncapsulate(**cek, rng);
  if (!toClientEph.ok()) co_return toClientEph.error();
  const Bytes& cte = toClientEph->ciphertext;
  // A reference rather than a copy, so that the scrub below wipes the secret held in toClientEph
  // itself.
  SecretBytes& ssEK = toClientEph->sharedSecret;
  auto ssEX = x25519Agree(*eph->priv, *ce);
  if (!ssEX.ok()) co_return qm::Error::Wrap("securechannel: X25519 agreement failed", ssEX.error());

  const Bytes T2 = transcript2(*ce, c1v->cek, se, cte);
  auto hk = deriveHandshakeKey(*ssEX, ssEK, T2);
  if (!hk.ok()) co_return hk.error();
  const Bytes idS = local.marshalBinary();
  auto sigS = cfg.Identity->sign(signedServerAuth(T2, idS));
  if (!sigS.ok()) co_return sigS.error();
  auto s1blob = sealServerIdentity(*hk, T2, idS, *sigS);
  if (!s1blob.ok()) co_return s1blob.error();
  msgServer1 s1{"s1", ProtocolVersion, b64(se), b64(cte), b64(*s1blob)};
  // The answer is the smaller of the two versions: Extensions 2 and an offer of 1 give " QMX/1".
  // Without an offer ext is 0, the mark is empty and the line stays in its plain form.
  if (qm::Error e = co_await writeJSONLine(bw, s1, extensionMark(ext))) co_return e;

  msgClient2 c2;
  if (qm::Error e = co_await readJSONLine(br, c2)) co_return e;
  auto c2blob = acceptClient2(c2);
  if (!c2blob.ok()) co_return c2blob.error();
  auto c2plain = openHandshake(*hk, nonce2, T2, *c2blob);
  if (!c2plain.ok()) co_return qm::Error::Wrap("securechannel: opening c2", c2plain.error());
  auto fields = splitClient2(*c2plain);
  if (!fields.ok()) co_return fields.error();
  auto client = unmarshalPublicIdentity(fields->idC);
  if (!client.ok()) co_return qm::Error::Wrap("securechannel: client identity", client.error());
  // Verified before Authorize runs, so the policy sees an identity whose signing key the client
  // has shown it holds.
  if (!ed25519Verify(client->Sign, signedClientAuth(T2, idS, fields->idC, fields->cts), fields->sigC)) {
    co_return qm::Error::New("securechannel: client signature verification failed");
  }
  if (cfg.Authorize) {
    // A refusal comes before s2 is written, so the client sees the stream close without being
    // given a reason. Without an Authorize callback, any client that authenticates is accepted.
    if (qm::Error e = cfg.Authorize(*client)) co_return qm::Error::Wrap("securechannel: client rejected by policy", e);
  }
  auto ssS = cfg.Identity->decapsulate(fields->cts);
  if (!ssS.ok()) co_return qm::Error::Wrap("securechannel: static ML-KEM decapsulation failed", ssS.error());
  auto clientKEM = parseMLKEMPublicKey(client->KEM);
  if (!clientKEM.ok()) co_return qm::Error::Wrap("securechannel: client static KEM key rejected", clientKEM.error());
  auto toClient = mlkemEncapsulate(**clientKEM, rng);
  if (!toClient.ok()) co_return toClient.error();
  const Bytes& ctc = toClient->ciphertext;
  auto s2blob = sealHandshake(*hk, nonce3, T2, ctc);
  if (!s2blob.ok()) co_return s2blob.error();
  msgServer2 s2{"s2", b64(*s2blob)};
  if (qm::Error e = co_await writeJSONLine(bw, s2)) co_return e;

  // Must list the same seven values in the same order as the client's call, or the two Tf values
  // differ and key confirmation fails.
  const Bytes Tf = finalTranscript(T2, idS, *sigS, fields->cts, fields->idC, fields->sigC, ctc);
  auto keys = deriveSessionRatchets(*ssEX, ssEK, *ssS, toClient->sharedSecret, Tf);
  scrub({*ssEX, ssEK, *ssS, toClient->sharedSecret, *hk});
  if (!keys.ok()) co_return keys.error();

  std::unique_ptr<Channel> ch = newChannel(conn, std::move(pro->br), std::move(pro->bw), cfg, keys->ckC2S, keys->ckS2C,
                                           DirServerToClient, DirClientToServer, std::move(*client));
  setSession(*ch, ext, Tf);
  // The reverse of the client's order. The server sends its own fin after the client's has matched
  // Tf, so a client that gets its channel knows the server has confirmed too.
  if (qm::Error e = co_await ch->expectFin(Tf)) co_return e;
  if (qm::Error e = co_await ch->sendFin(Tf)) co_return e;
  co_return finish(*conn, std::move(ch));
}

// Client and Server: default, check, run, and close conn on any failure.
rt::Task<ChannelResult> run(std::shared_ptr<rt::Stream> conn, const Config* cfg, bool client) {
  // This copy lives until the driver has finished. It is shallow: the identity, store and random
  // source are still shared with the caller's record.
  qm::Result<Config> dc = withDefaults(cfg);
  if (!dc.ok()) {
    conn->Close();
    co_return dc.error();
  }
  if (client && !dc->TrustStore && dc->ExpectedServerFingerprint.empty() && !dc->InsecureSkipVerify) {
    conn->Close();  // nothing has been sent
    co_return errClientNeedsTrust();
  }
  // A placeholder that one of the two branches below replaces.
  ChannelResult r = qm::Error();
  if (client) {
    r = co_await clientHandshake(conn, *dc);
  } else {
    r = co_await serverHandshake(conn, *dc);
  }
  // The drivers return errors without closing the stream themselves; their failures are all closed
  // here.
  if (!r.ok()) conn->Close();
  co_return r;
}

}  // namespace

qm::Result<Config> withDefaults(const Config* cfg) {
  if (cfg == nullptr || !cfg->Identity) return errIdentityRequired();
  if (!cfg->Identity->wellFormed()) return errMalformedIdentity();
  Config c = *cfg;
  if (c.MaxFrame <= 0) c.MaxFrame = DefaultMaxFrame;
  // A PadTo of 1 is kept and means no padding, while 0 or -1 becomes 256. newChannel relies on
  // both sizes being positive.
  if (c.PadTo <= 0) c.PadTo = DefaultPadTo;
  if (c.HandshakeTimeout <= rt::Duration::zero()) c.HandshakeTimeout = DefaultHandshakeTimeout;
  return c;
}

qm::Error verifyServer(const Config& cfg, const rt::Stream& conn, const PublicIdentity& server) {
  // The settings are tried in a fixed order: fingerprint, skip, store. A set fingerprint is thus
  // enforced even when InsecureSkipVerify is true.
  if (!cfg.ExpectedServerFingerprint.empty()) {
    const std::string got = server.Fingerprint();
    if (got == cfg.ExpectedServerFingerprint) return qm::Error();
    return qm::Error::New("securechannel: server fingerprint " + got + " does not match expected " +
                              cfg.ExpectedServerFingerprint,
                          qm::ErrorKind::kIdentityChanged);
  }
  if (cfg.InsecureSkipVerify) return qm::Error();
  const std::string name = cfg.ServerName.empty() ? conn.RemoteAddr() : cfg.ServerName;
  // TrustStore is dereferenced without a check here. run has already refused a client that has no
  // store and neither of the other two settings, so a direct caller must keep to the same rule.
  qm::Result<FirstUse> first = cfg.TrustStore->CheckOrPin(name, server);
  if (!first.ok()) return first.error();
  if (cfg.OnServerPin) cfg.OnServerPin(name, server, *first);
  return qm::Error();
}

rt::Task<qm::Result<std::unique_ptr<Channel>>> Client(std::shared_ptr<rt::Stream> conn, const Config* cfg) {
  co_return co_await run(std::move(conn), cfg, true);
}

rt::Task<qm::Result<std::unique_ptr<Channel>>> Server(std::shared_ptr<rt::Stream> conn, const Config* cfg) {
  co_return co_await run(std::move(conn), cfg, false);
}

}  // namespace securechannel
