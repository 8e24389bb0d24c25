// Tests of the handshake drivers over in-memory pipes, with a man in the middle that records and alters lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "korvex/aead.h"
#include "securechannel/extension.h"
#include "securechannel/handshake.h"
#include "securechannel/kdf.h"
#include "securechannel/primitives.h"
#include "securechannel/tests/channel_testing.h"

namespace securechannel {
namespace {

using std::chrono::seconds;
using testing::B;
using testing::FixedIdentity;
using testing::TapStream;

const std::shared_ptr<const Identity>& ServerId() {
  static const auto id = FixedIdentity(1);
  return id;
}
const std::shared_ptr<const Identity>& ClientId() {
  static const auto id = FixedIdentity(2);
  return id;
}
const std::shared_ptr<const Identity>& OtherId() {
  static const auto id = FixedIdentity(3);
  return id;
}

// Decodes the "enc" member of a line, lets f change the bytes, re-encodes.
std::string EditBlob(const std::string& line, const std::function<void(Bytes&)>& f, const char* member = "enc") {
  auto j = nlohmann::ordered_json::parse(line);
  Bytes blob = base64Decode(j[member].get<std::string>()).value();
  f(blob);
  j[member] = b64(blob);
  return j.dump();
}

std::string SetMember(const std::string& line, const char* member, nlohmann::ordered_json v) {
  auto j = nlohmann::ordered_json::parse(line);
  j[member] = std::move(v);
  return j.dump();
}

using ChannelResult = qm::Result<std::unique_ptr<Channel>>;

// client <-> [middle] <-> server. The middle forwards the first two lines of
// each direction one by one (recording them and letting a test alter or
// withhold them), then forwards raw bytes (recording them too). Direction 0
// is client to server (c1, c2), direction 1 server to client (s1, s2).
struct DriverTest : ::testing::Test {
  rt::VirtualClock clock;
  std::shared_ptr<TapStream> clientConn, serverConn;
  std::unique_ptr<rt::PipeEnd> midC, midS;
  std::vector<std::string> lines[2];
  Bytes raw[2];
  std::function<std::optional<std::string>(int dir, int index, const std::string& line)> mutate;
  bool withholdRaw[2] = {false, false};
  Config ccfg, scfg;
  std::optional<ChannelResult> clientResult, serverResult;
  rt::Time start;
  rt::Duration clientTook{}, serverTook{};
  // Declared last: destroyed first, so no task outlives what it uses.
  rt::Scheduler sched{clock};

  std::vector<rt::Scheduler::TaskId> spawned;

  // Ends the previous round's tasks before its streams go away.
  void TearDown() override {
    for (auto id : spawned) sched.Cancel(id);
    spawned.clear();
  }

  // A fresh connection for another round in the same test.
  void Reset() {
    TearDown();
    for (auto& l : lines) l.clear();
    for (auto& r : raw) r.clear();
    withholdRaw[0] = withholdRaw[1] = false;
    mutate = nullptr;
    clientResult.reset();
    serverResult.reset();
    auto [c, mc] = rt::NewPipe({.addr = "relay.example:443"});
    auto [ms, s] = rt::NewPipe({.addr = "browser"});
    clientConn = std::make_shared<TapStream>(std::move(c), "relay.example:443");
    serverConn = std::make_shared<TapStream>(std::move(s), "browser");
    midC = std::move(mc);
    midS = std::move(ms);
    start = clock.Now();
  }

  void SetUp() override {
    auto [c, mc] = rt::NewPipe({.addr = "relay.example:443"});
    auto [ms, s] = rt::NewPipe({.addr = "browser"});
    clientConn = std::make_shared<TapStream>(std::move(c), "relay.example:443");
    serverConn = std::make_shared<TapStream>(std::move(s), "browser");
    midC = std::move(mc);
    midS = std::move(ms);
    ccfg.Identity = ClientId();
    ccfg.InsecureSkipVerify = true;
    scfg.Identity = ServerId();
    start = clock.Now();
  }

  rt::Task<void> Forward(int dir, rt::Stream& from, rt::Stream& to) {
    rt::BufferedReader br(from);
    for (int i = 0; i < 2; ++i) {
      std::string line;
      for (;;) {
        auto b = co_await br.ReadByte();
        if (!b.ok()) {
          to.Close();
          co_return;
        }
        if (*b == '\n') break;
        line.push_back(static_cast<char>(*b));
      }
      lines[dir].push_back(line);
      std::optional<std::string> out = mutate ? mutate(dir, i, line) : line;
      if (!out) continue;
      *out += '\n';
      auto w = co_await to.Write(std::span(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
      if (!w.ok()) {
        from.Close();
        co_return;
      }
    }
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = co_await br.Read(buf);
      if (!n.ok()) {
        to.Close();
        co_return;
      }
      raw[dir].insert(raw[dir].end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (withholdRaw[dir]) continue;
      auto w = co_await to.Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w.ok()) {
        from.Close();
        co_return;
      }
    }
  }

  rt::Task<void> RunClient() {
    clientResult.emplace(co_await Client(clientConn, &ccfg));
    clientTook = clock.Now() - start;
  }
  rt::Task<void> RunServer() {
    serverResult.emplace(co_await Server(serverConn, &scfg));
    serverTook = clock.Now() - start;
  }

  // Runs both sides (or one) through the middle for up to a minute of virtual time.
  void Handshake(bool client = true, bool server = true) {
    spawned.push_back(sched.Spawn(Forward(0, *midC, *midS)));
    spawned.push_back(sched.Spawn(Forward(1, *midS, *midC)));
    if (client) spawned.push_back(sched.Spawn(RunClient()));
    if (server) spawned.push_back(sched.Spawn(RunServer()));
    sched.RunFor(seconds(60));
  }

  std::string ClientErr() { return clientResult && !clientResult->ok() ? clientResult->error().Message() : ""; }
  std::string ServerErr() { return serverResult && !serverResult->ok() ? serverResult->error().Message() : ""; }

  template <typename T>
  T Run(rt::Task<T> t) {
    return std::move(*sched.BlockOn(std::move(t)));
  }

  static rt::Task<void> SendTask(Channel& c, Bytes m) { EXPECT_TRUE((co_await c.Send(m)).ok()); }

  // Sends on one channel while receiving on the other (the pipes are unbuffered).
  Bytes Transfer(Channel& from, Channel& to, Bytes m) {
    sched.Spawn(SendTask(from, std::move(m)));
    auto got = Run(to.Receive());
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? got.value() : Bytes();
  }
};

size_t FrameCount(const Bytes& wire) {
  size_t i = 0, n = 0;
  while (i + 4 <= wire.size()) {
    i += 4 + ((size_t{wire[i]} << 24) | (size_t{wire[i + 1]} << 16) | (size_t{wire[i + 2]} << 8) | wire[i + 3]);
    ++n;
  }
  return i == wire.size() ? n : SIZE_MAX;
}

TEST_F(DriverTest, CompleteHandshakeThenDataBothWays) {
  ccfg.ExpectedServerFingerprint = ServerId()->Fingerprint();
  Handshake();
  ASSERT_EQ(ClientErr(), "");
  ASSERT_EQ(ServerErr(), "");
  ASSERT_TRUE(clientResult && serverResult);
  Channel& client = *clientResult->value();
  Channel& server = *serverResult->value();
  EXPECT_EQ(client.PeerFingerprint(), ServerId()->Fingerprint());
  EXPECT_EQ(server.PeerFingerprint(), ClientId()->Fingerprint());

  // The exact lines: fixed sizes, each one write on the stream.
  ASSERT_EQ(lines[0].size(), 2u);
  ASSERT_EQ(lines[1].size(), 2u);
  EXPECT_EQ(lines[0][0].size(), 2169u);
  EXPECT_EQ(lines[1][0].size(), 4458u);
  EXPECT_EQ(lines[0][1].size(), 4395u);
  EXPECT_EQ(lines[1][1].size(), 2155u);
  EXPECT_EQ(lines[0][0].rfind(R"({"t":"c1","v":3,"ce":")", 0), 0u);
  EXPECT_EQ(lines[1][0].rfind(R"({"t":"s1","v":3,"se":")", 0), 0u);
  // Fins: 5 + 64 bytes padded to 256, sealed with a 32-byte tag, 4-byte prefix.
  ASSERT_EQ(clientConn->writes.size(), 3u);
  EXPECT_EQ(clientConn->writes[0].size(), 2170u);
  EXPECT_EQ(clientConn->writes[1].size(), 4396u);
  EXPECT_EQ(clientConn->writes[2].size(), 292u);
  ASSERT_EQ(serverConn->writes.size(), 3u);
  EXPECT_EQ(serverConn->writes[0].size(), 4459u);
  EXPECT_EQ(serverConn->writes[1].size(), 2156u);
  EXPECT_EQ(serverConn->writes[2].size(), 292u);

  // One deadline over the whole exchange, cleared at the end.
  for (auto* conn : {clientConn.get(), serverConn.get()}) {
    ASSERT_EQ(conn->deadlines.size(), 2u);
    EXPECT_EQ(conn->deadlines[0], start + seconds(15));
    EXPECT_TRUE(rt::IsZero(conn->deadlines[1]));
  }
  // The caller's configuration is untouched.
  EXPECT_EQ(ccfg.MaxFrame, 0);
  EXPECT_EQ(ccfg.PadTo, 0);
  EXPECT_EQ(ccfg.HandshakeTimeout, rt::Duration::zero());

  // Data: the fins took number 0, so data starts at 1; long after the
  // handshake deadline the stream still works.
  EXPECT_EQ(client.nextSendSeq(), 1u);
  EXPECT_EQ(server.nextRecvSeq(), 1u);
  sched.RunFor(seconds(100));
  EXPECT_EQ(Transfer(client, server, B("ping")), B("ping"));
  EXPECT_EQ(Transfer(server, client, Bytes(3000, 9)), Bytes(3000, 9));
  EXPECT_EQ(client.nextSendSeq(), 2u);
  EXPECT_EQ(client.nextRecvSeq(), 2u);
  // Both data frames crossed the middle as whole frames: fin + one data frame each way.
  EXPECT_EQ(FrameCount(raw[0]), 2u);
  EXPECT_EQ(FrameCount(raw[1]), 2u);
  EXPECT_EQ(raw[0].size(), 292u + 292u);
  EXPECT_EQ(raw[1].size(), 292u + 3108u);  // 3000 + 5 padded to 3072, + tag, + prefix
}

TEST_F(DriverTest, ClientWithoutATrustSettingSendsNothing) {
  ccfg.InsecureSkipVerify = false;
  Handshake(true, false);
  EXPECT_EQ(
      ClientErr(),
      "securechannel: client requires a TrustStore, an ExpectedServerFingerprint, or explicit InsecureSkipVerify");
  EXPECT_TRUE(clientConn->writes.empty());
  EXPECT_EQ(clientConn->closes, 1);
  EXPECT_EQ(clientTook, rt::Duration::zero());
}

TEST_F(DriverTest, LocalIdentityIsRequiredAndMustBeWellFormed) {
  auto broken = std::make_shared<Identity>(*ServerId());
  broken->SignKey.resize(63);
  struct Case {
    std::shared_ptr<const Identity> id;
    bool nullConfig;
    std::string err;
  };
  const Case cases[] = {
      {nullptr, true, "securechannel: Config.Identity is required"},
      {nullptr, false, "securechannel: Config.Identity is required"},
      {broken, false, "securechannel: malformed local identity"},
  };
  for (const Case& c : cases) {
    for (bool asClient : {true, false}) {
      SCOPED_TRACE(c.err + (asClient ? " client" : " server"));
      auto [a, b] = testing::TappedPipe();
      Config cfg;
      cfg.Identity = c.id;
      cfg.InsecureSkipVerify = true;
      const Config* p = c.nullConfig ? nullptr : &cfg;
      auto r = Run(asClient ? Client(a, p) : Server(a, p));
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(a->closes, 1);
      EXPECT_TRUE(a->writes.empty());
    }
  }
}

TEST(DriverWithDefaults, FillsTheCopyOnly) {
  struct Case {
    int64_t maxFrame, padTo;
    rt::Duration timeout;
    int64_t wantMax, wantPad;
    rt::Duration wantTimeout;
  };
  const Case cases[] = {
      {0, 0, rt::Duration::zero(), 1048576, 256, seconds(15)},
      {-1, -1, -seconds(1), 1048576, 256, seconds(15)},
      {10, 1, seconds(3), 10, 1, seconds(3)},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Identity = ServerId();
    cfg.MaxFrame = c.maxFrame;
    cfg.PadTo = c.padTo;
    cfg.HandshakeTimeout = c.timeout;
    auto d = withDefaults(&cfg);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->MaxFrame, c.wantMax);
    EXPECT_EQ(d->PadTo, c.wantPad);
    EXPECT_EQ(d->HandshakeTimeout, c.wantTimeout);
    EXPECT_EQ(cfg.MaxFrame, c.maxFrame);
    EXPECT_EQ(cfg.PadTo, c.padTo);
    EXPECT_EQ(cfg.HandshakeTimeout, c.timeout);
  }
}

TEST_F(DriverTest, ExpectedFingerprintIsComparedExactlyBeforeC2) {
  const std::string fp = ServerId()->Fingerprint();
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, fp);
  for (const std::string& expected : {upper, " " + fp, fp + " ", OtherId()->Fingerprint()}) {
    SCOPED_TRACE(expected);
    Reset();
    ccfg.ExpectedServerFingerprint = expected;
    Handshake();
    EXPECT_EQ(ClientErr(), "securechannel: server fingerprint " + fp + " does not match expected " + expected);
    EXPECT_EQ(lines[0].size(), 1u) << "c2 must never be sent: the client's identity stays hidden";
    EXPECT_EQ(clientConn->writes.size(), 1u);
    EXPECT_EQ(ServerErr(), "securechannel: reading handshake: EOF");
    EXPECT_EQ(clientConn->closes, 1);
    EXPECT_EQ(serverConn->closes, 1);
  }
}

TEST_F(DriverTest, TrustOnFirstUse) {
  auto store = NewMemoryPinStore();
  std::vector<std::tuple<std::string, std::string, bool>> pins;
  ccfg.InsecureSkipVerify = false;
  ccfg.TrustStore = store;
  ccfg.OnServerPin = [&](const std::string& name, const PublicIdentity& id, FirstUse first) {
    pins.emplace_back(name, id.Fingerprint(), first);
  };
  // Each round is a fresh connection: same server twice, then another server.
  struct Round {
    std::shared_ptr<const Identity> server;
    std::string serverName;
    std::string err;
  };
  const std::string changed = "securechannel: IDENTITY CHANGED for \"relay.example:443\" \u2014 pinned " +
                              ServerId()->Fingerprint() + ", presented " + OtherId()->Fingerprint() +
                              "; refusing to connect (possible man-in-the-middle; verify out of band)";
  const Round rounds[] = {
      {ServerId(), "", ""},
      {ServerId(), "", ""},
      {OtherId(), "", changed},
      {OtherId(), "other-name", ""},
  };
  for (const Round& r : rounds) {
    Reset();
    ccfg.ServerName = r.serverName;
    scfg.Identity = r.server;
    Handshake();
    EXPECT_EQ(ClientErr(), r.err);
    if (!r.err.empty()) {
      EXPECT_EQ(lines[0].size(), 1u) << "refused before c2";
    }
  }
  using P = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(pins, (std::vector<P>{P{"relay.example:443", ServerId()->Fingerprint(), true},
                                  P{"relay.example:443", ServerId()->Fingerprint(), false},
                                  P{"other-name", OtherId()->Fingerprint(), true}}));
}

TEST_F(DriverTest, ExpectedFingerprintOverridesTheStore) {
  auto store = NewMemoryPinStore();
  int calls = 0;
  store->OnPin = [&](const std::string&, const std::string&) { ++calls; };
  ccfg.InsecureSkipVerify = false;
  ccfg.TrustStore = store;
  ccfg.ExpectedServerFingerprint = ServerId()->Fingerprint();
  ccfg.OnServerPin = [&](const std::string&, const PublicIdentity&, FirstUse) { ++calls; };
  Handshake();
  EXPECT_EQ(ClientErr(), "");
  EXPECT_EQ(calls, 0);
  // Nothing was pinned: a first check of that name is still a first use.
  EXPECT_TRUE(store->CheckOrPin("relay.example:443", OtherId()->Public()).value());
}

TEST_F(DriverTest, MessageTamperingTable) {
  auto flipBit = [](Bytes& b) { b[b.size() / 2] ^= 0x10; };
  struct Case {
    std::string name;
    int dir, index;
    std::function<std::string(const std::string&)> edit;
    std::string clientErr, serverErr;  // "" = not checked
  };
  const std::string auth = "korvex: message authentication failed";
  const Case cases[] = {
      {"s1 v=2", 1, 0, [](const std::string& l) { return SetMember(l, "v", 2); },
       R"(securechannel: unexpected s1 (t="s1" v=2))", ""},
      {"c1 t=c2", 0, 0, [](const std::string& l) { return SetMember(l, "t", "c2"); }, "",
       R"(securechannel: unexpected c1 (t="c2" v=3))"},
      {"s1 blob", 1, 0, [&](const std::string& l) { return EditBlob(l, flipBit); },
       "securechannel: opening s1 identity: " + auth, ""},
      {"c2 blob", 0, 1, [&](const std::string& l) { return EditBlob(l, flipBit); }, "",
       "securechannel: opening c2: " + auth},
      {"s2 blob", 1, 1, [&](const std::string& l) { return EditBlob(l, flipBit); },
       "securechannel: opening s2: " + auth, ""},
      // The first 12-bit coefficient becomes 4095, not below q = 3329: the FIPS 203 input check.
      {"c1 cek out of range", 0, 0,
       [](const std::string& l) { return EditBlob(l, [](Bytes& b) { b[0] = b[1] = 0xff; }, "cek"); }, "",
       "securechannel: client ephemeral KEM key rejected: "},
      {"c1 zero ce", 0, 0, [](const std::string& l) { return SetMember(l, "ce", b64(Bytes(32, 0))); }, "",
       "securechannel: X25519 agreement failed: "},
      {"s1 zero se", 1, 0, [](const std::string& l) { return SetMember(l, "se", b64(Bytes(32, 0))); },
       "securechannel: X25519 agreement failed: ", ""},
      // A point of order 8 on the curve (not all zeros) is refused the same way.
      {"s1 low-order se", 1, 0,
       [](const std::string& l) {
         Bytes p = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
                    0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
         return SetMember(l, "se", b64(p));
       },
       "securechannel: X25519 agreement failed: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    mutate = [&](int dir, int index, const std::string& line) -> std::optional<std::string> {
      if (dir == c.dir && index == c.index) return c.edit(line);
      return line;
    };
    Handshake();
    ASSERT_TRUE(clientResult && serverResult) << "both sides must finish";
    EXPECT_FALSE(clientResult->ok());
    EXPECT_FALSE(serverResult->ok());
    if (!c.clientErr.empty()) EXPECT_EQ(ClientErr().substr(0, c.clientErr.size()), c.clientErr) << ClientErr();
    if (!c.serverErr.empty()) EXPECT_EQ(ServerErr().substr(0, c.serverErr.size()), c.serverErr) << ServerErr();
    // Closed (a failure inside the fin exchange closes it through the broken
    // channel and then again in the entry point; Close is idempotent).
    EXPECT_GE(clientConn->closes, 1);
    EXPECT_GE(serverConn->closes, 1);
    EXPECT_LT(std::max(clientTook, serverTook), seconds(1)) << "failures end the handshake at once";
  }
}

TEST_F(DriverTest, AuthorizeRefusalComesBeforeS2) {
  PublicIdentity seen;
  scfg.Authorize = [&](const PublicIdentity& client) {
    seen = client;
    return qm::Error::New("not on the list");
  };
  Handshake();
  EXPECT_EQ(ServerErr(), "securechannel: client rejected by policy: not on the list");
  EXPECT_EQ(seen, ClientId()->Public());
  EXPECT_EQ(lines[1].size(), 1u) << "no s2";
  EXPECT_EQ(ClientErr(), "securechannel: reading handshake: EOF");
}

TEST_F(DriverTest, SilentPeerTimesOutAfterTheHandshakeTimeout) {
  struct Case {
    bool client;  // which side runs; the other never answers
    rt::Duration timeout;
    rt::Duration want;
  };
  const Case cases[] = {
      {true, rt::Duration::zero(), seconds(15)},
      {false, rt::Duration::zero(), seconds(15)},
      {true, seconds(3), seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client ? "client" : "server");
    Reset();
    ccfg.HandshakeTimeout = scfg.HandshakeTimeout = c.timeout;
    // The middle takes c1 but never answers.
    Handshake(c.client, !c.client);
    auto& r = c.client ? clientResult : serverResult;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error().Message(), "securechannel: reading handshake: i/o timeout");
    EXPECT_TRUE(r->error().Is(rt::ErrTimeout()));
    EXPECT_EQ(c.client ? clientTook : serverTook, c.want);
  }
}

TEST_F(DriverTest, TheDeadlineCoversTheFinExchange) {
  withholdRaw[1] = true;  // the server's fin never reaches the client
  Handshake();
  EXPECT_EQ(ServerErr(), "");
  EXPECT_EQ(ClientErr(), "securechannel: reading frame header: i/o timeout");
  EXPECT_EQ(clientTook, seconds(15));
  EXPECT_GE(clientConn->closes, 1);
}

// How a scripted responder departs from the protocol beyond its keys.
struct ImpostorScript {
  // The identity encoding it presents (signed with the victim's key); absent: the victim's own.
  std::function<Bytes(const Identity& victim)> idS;
  // Changes the KEM ciphertext to the client before it is sealed into s2.
  std::function<void(Bytes& ctc)> editCtc;
};

// A responder that holds the server's signing key but not the static KEM key
// its identity names: it follows the protocol step by step, signs correctly,
// but decapsulates the client's ciphertext with a key of its own.
rt::Task<qm::Error> Impostor(std::shared_ptr<rt::Stream> conn, const Identity& victim, const Identity& own,
                             ImpostorScript script = {}) {
  conn->SetDeadline(rt::Scheduler::Current()->Now() + seconds(15));
  auto br = std::make_unique<rt::BufferedReader>(*conn);
  auto bw = std::make_unique<rt::BufferedWriter>(*conn);
  Botan::System_RNG rng;
  msgClient1 c1;
  if (qm::Error e = co_await readJSONLine(*br, c1)) co_return e;
  auto v = acceptClient1(c1).value();
  auto cek = parseMLKEMPublicKey(v.cek).value();
  auto eph = generateX25519(rng).value();
  auto enc = mlkemEncapsulate(*cek, rng).value();
  auto ssEX = x25519Agree(*eph.priv, v.ce).value();
  Bytes T2 = transcript2(v.ce, v.cek, eph.pub, enc.ciphertext);
  auto hk = deriveHandshakeKey(ssEX, enc.sharedSecret, T2).value();
  Bytes idS = script.idS ? script.idS(victim) : victim.Public().marshalBinary();
  Bytes sigS = victim.sign(signedServerAuth(T2, idS)).value();
  msgServer1 s1{"s1", 3, b64(eph.pub), b64(enc.ciphertext), b64(sealServerIdentity(hk, T2, idS, sigS).value())};
  if (qm::Error e = co_await writeJSONLine(*bw, s1)) co_return e;
  msgClient2 c2;
  if (qm::Error e = co_await readJSONLine(*br, c2)) co_return e;
  auto f = splitClient2(openHandshake(hk, nonce2, T2, acceptClient2(c2).value()).value()).value();
  auto client = unmarshalPublicIdentity(f.idC).value();
  auto ssS = own.decapsulate(f.cts).value();  // the wrong key: ML-KEM answers with an unrelated secret
  auto toClient = mlkemEncapsulate(*parseMLKEMPublicKey(client.KEM).value(), rng).value();
  Bytes ctc = toClient.ciphertext;
  if (script.editCtc) script.editCtc(ctc);
  msgServer2 s2{"s2", b64(sealHandshake(hk, nonce3, T2, ctc).value())};
  if (qm::Error e = co_await writeJSONLine(*bw, s2)) co_return e;
  Bytes Tf = finalTranscript(T2, idS, sigS, f.cts, f.idC, f.sigC, ctc);
  auto keys = deriveSessionRatchets(ssEX, enc.sharedSecret, ssS, toClient.sharedSecret, Tf).value();
  Config cfg;
  auto ch = newChannel(conn, std::move(br), std::move(bw), cfg, keys.ckC2S, keys.ckS2C, DirServerToClient,
                       DirClientToServer, client);
  qm::Error e = co_await ch->expectFin(Tf);
  if (!e) e = co_await ch->sendFin(Tf);
  co_return e;
}

TEST_F(DriverTest, AResponderWithoutTheStaticKEMKeyFailsAtTheFins) {
  std::optional<qm::Error> impostor;
  auto runImpostor = [&]() -> rt::Task<void> {
    impostor.emplace(co_await Impostor(serverConn, *ServerId(), *OtherId()));
  };
  ccfg.ExpectedServerFingerprint = ServerId()->Fingerprint();
  spawned.push_back(sched.Spawn(runImpostor()));
  Handshake(true, false);
  ASSERT_TRUE(impostor);
  EXPECT_EQ(impostor->Message(),
            "securechannel: frame authentication failed (tampering, replay or reordering): "
            "korvex: message authentication failed");
  EXPECT_EQ(lines[1].size(), 2u) << "the impostor got as far as s2";
  EXPECT_EQ(ClientErr(), "securechannel: reading frame header: EOF");
  EXPECT_GE(clientConn->closes, 1);
}

// Ways a responder that signs correctly can still send what the client must
// refuse: each ends the client's handshake with its own error.
TEST_F(DriverTest, ScriptedResponderFailures) {
  struct Case {
    std::string name;
    ImpostorScript script;
    std::string clientErr;
    size_t c2Lines;  // lines the client sent: 1 when it stopped before c2
  };
  Bytes badKEM = ServerId()->Public().KEM;
  badKEM[0] = badKEM[1] = 0xff;  // the first 12-bit coefficient is 4095, not below q = 3329
  const Case cases[] = {
      {"s2 ciphertext one byte short", {.editCtc = [](Bytes& ctc) { ctc.pop_back(); }},
       "securechannel: server KEM ciphertext to client has wrong length", 2},
      {"s2 ciphertext one byte long", {.editCtc = [](Bytes& ctc) { ctc.push_back(0); }},
       "securechannel: server KEM ciphertext to client has wrong length", 2},
      // The identity parses (lengths are right) and its signature verifies,
      // but its KEM key fails the FIPS 203 input check: the client reveals nothing.
      {"static KEM key out of range",
       {.idS = [&](const Identity& victim) { return PublicIdentity{victim.Public().Sign, badKEM}.marshalBinary(); }},
       "securechannel: server static KEM key rejected: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::optional<qm::Error> impostor;
    auto runImpostor = [&]() -> rt::Task<void> {
      impostor.emplace(co_await Impostor(serverConn, *ServerId(), *ServerId(), c.script));
    };
    spawned.push_back(sched.Spawn(runImpostor()));
    Handshake(true, false);
    ASSERT_TRUE(clientResult);
    EXPECT_EQ(ClientErr().substr(0, c.clientErr.size()), c.clientErr) << ClientErr();
    EXPECT_EQ(lines[0].size(), c.c2Lines);
    EXPECT_GE(clientConn->closes, 1);
  }
}


namespace extension_cases {

// What a relay in the middle does to the marks on c1 (dir 0) and s1 (dir 1).
std::optional<std::string> Strip(const std::string& line) {
  const size_t at = line.rfind(ExtensionMarkPrefix);
  return at == std::string::npos ? line : line.substr(0, at);
}

}  // namespace extension_cases

// The room extensions ride on a mark after c1's and s1's JSON object. A plain
// peer reads past it; a relay that strips a mark only takes the extensions
// away, and one that adds a mark is found out inside the channel.
TEST_F(DriverTest, ExtensionMarksAreNegotiatedAndPlainPeersSeeThePlainLines) {
  struct Case {
    const char* name;
    uint8_t client, server;
    // Applied to c1 (dir 0) and s1 (dir 1); nullptr leaves the line alone.
    std::function<std::string(const std::string&)> onC1, onS1;
    uint8_t wantClient, wantServer;
  };
  auto strip = [](const std::string& l) { return *extension_cases::Strip(l); };
  auto add = [](uint8_t v) { return [v](const std::string& l) { return l + extensionMark(v); }; };
  const Case cases[] = {
      {"both speak them", 1, 1, nullptr, nullptr, 1, 1},
      {"plain client", 0, 1, nullptr, nullptr, 0, 0},
      {"plain server", 1, 0, nullptr, nullptr, 0, 0},
      {"offer stripped", 1, 1, strip, nullptr, 0, 0},
      {"answer stripped", 1, 1, nullptr, strip, 0, 1},
      {"offer forged to a plain client", 0, 1, add(1), nullptr, 0, 1},
      {"answer forged to a plain server", 1, 0, nullptr, add(1), 1, 0},
      {"higher versions are capped", 1, 1, [](const std::string& l) { return *extension_cases::Strip(l) + " QMX/9"; },
       [](const std::string& l) { return *extension_cases::Strip(l) + " QMX/7"; }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ccfg.Extensions = c.client;
    scfg.Extensions = c.server;
    mutate = [&](int dir, int index, const std::string& line) -> std::optional<std::string> {
      if (index == 0 && dir == 0 && c.onC1) return c.onC1(line);
      if (index == 0 && dir == 1 && c.onS1) return c.onS1(line);
      return line;
    };
    Handshake();
    ASSERT_EQ(ClientErr(), "");
    ASSERT_EQ(ServerErr(), "");
    EXPECT_EQ(clientResult->value()->Extensions(), c.wantClient);
    EXPECT_EQ(serverResult->value()->Extensions(), c.wantServer);
    // What each side wrote: the plain lines exactly, plus its own mark.
    EXPECT_EQ(lines[0][0].size(), 2169u + (c.client ? 6 : 0));
    // The server answers exactly when it took up an offer.
    EXPECT_EQ(lines[1][0].size(), 4458u + (c.wantServer ? 6 : 0));
    EXPECT_EQ(lines[0][1].size(), 4395u);
    EXPECT_EQ(lines[1][1].size(), 2155u);
    // Tf binds the session at both ends.
    EXPECT_EQ(clientResult->value()->Binding().size(), 64u);
    EXPECT_TRUE(std::ranges::equal(clientResult->value()->Binding(), serverResult->value()->Binding()));
  }
}

TEST_F(DriverTest, ExtensionRecordsTravelBesideDataAndOnlyWhereNegotiated) {
  ccfg.Extensions = scfg.Extensions = 1;
  Handshake();
  ASSERT_EQ(ClientErr(), "");
  Channel& client = *clientResult->value();
  Channel& server = *serverResult->value();
  auto sendExt = [](Channel& c, Bytes m) -> rt::Task<void> { EXPECT_FALSE(co_await c.SendExt(m)); };
  sched.Spawn(sendExt(client, B("\x01hello")));
  auto first = Run(server.ReceiveFrame());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->type, FrameExt);
  EXPECT_EQ(first->message, B("\x01hello"));
  sched.Spawn(SendTask(client, B("text")));
  auto second = Run(server.ReceiveFrame());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->type, FrameData);
  EXPECT_EQ(second->message, B("text"));
  // An extension record and a one-byte text are padded alike.
  EXPECT_EQ(raw[0].size(), 292u * 3);

  // Without extensions: SendExt refuses and leaves the channel usable, and a
  // record the relay's forged mark invited breaks the plain side as any
  // unknown frame does.
  Reset();
  ccfg.Extensions = 1;
  scfg.Extensions = 0;
  mutate = [](int dir, int index, const std::string& line) -> std::optional<std::string> {
    return dir == 1 && index == 0 ? line + extensionMark(1) : line;
  };
  Handshake();
  Channel& plainServer = *serverResult->value();
  Channel& fooledClient = *clientResult->value();
  EXPECT_EQ(Run(plainServer.SendExt(B("x"))).Message(), "securechannel: the peer did not offer extensions");
  EXPECT_EQ(Transfer(plainServer, fooledClient, B("still open")), B("still open"));
  sched.Spawn(sendExt(fooledClient, B("\x01")));
  auto broken = Run(plainServer.Receive());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "securechannel: unexpected frame type 3");
}

TEST_F(DriverTest, CheckServerComesBeforeTheTrustDecisionAndC2) {
  auto store = NewMemoryPinStore();
  ccfg.InsecureSkipVerify = false;
  ccfg.TrustStore = store;
  int pinned = 0;
  store->OnPin = [&](const std::string&, const std::string&) { ++pinned; };
  ccfg.CheckServer = [](const PublicIdentity& server) {
    EXPECT_EQ(server.Fingerprint(), ServerId()->Fingerprint());
    return qm::Error::New("not the one the link names");
  };
  Handshake();
  EXPECT_EQ(ClientErr(), "not the one the link names");
  EXPECT_EQ(lines[0].size(), 1u) << "c2 must never be sent";
  EXPECT_EQ(pinned, 0) << "a refused server is never pinned";
}

}  // namespace
}  // namespace securechannel
