// The server side of TLS through Botan: its policy, the certificate of the
// moment, the session as a ws::RecordLayer, and the handshake under a deadline.
#include "relay/tls_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>

namespace relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Socket bytes read per step of the handshake.
constexpr size_t kHandshakeChunk = 16 * 1024;

// What the transport reports when the peer's records were bad or the session
// can no longer send: the connection then ends like one the peer broke off.
error_code sessionFailed() { return error_code(EPROTO, boost::system::generic_category()); }

// The application protocol the relay speaks; a client that offers others
// only is refused by the TLS layer.
constexpr std::string_view kHttp11 = "http/1.1";

// TLS 1.2 and 1.3, ephemeral key exchange, AEAD suites only: what current
// browsers and the terminal peer's OpenSSL use, nothing older.
class RelayPolicy final : public Botan::TLS::Policy {
 public:
  std::vector<std::string> allowed_ciphers() const override {
    // AES first: with AES-NI or the ARMv8 instructions it is the cheapest,
    // and most clients say they prefer it.
    return {"AES-128/GCM", "AES-256/GCM", "ChaCha20Poly1305"};
  }
  std::vector<std::string> allowed_macs() const override { return {"AEAD"}; }
  std::vector<std::string> allowed_key_exchange_methods() const override { return {"ECDH"}; }
  std::vector<std::string> allowed_signature_hashes() const override { return {"SHA-256", "SHA-384", "SHA-512"}; }
  std::vector<Botan::TLS::Group_Params> key_exchange_groups() const override {
    // The hybrid post-quantum group first, for clients that offer it.
    return {Botan::TLS::Group_Params::HYBRID_X25519_ML_KEM_768, Botan::TLS::Group_Params::X25519,
            Botan::TLS::Group_Params::SECP256R1, Botan::TLS::Group_Params::SECP384R1};
  }
  bool allow_tls12() const override { return true; }
  bool allow_tls13() const override { return true; }
  bool allow_dtls12() const override { return false; }
  // No sessions are kept, so no tickets are promised.
  size_t new_session_tickets_upon_handshake_success() const override { return 0; }
};

// The certificate of the moment the connection began, for the whole
// handshake: a reload in between cannot pair one file's certificate with the
// other's key.
class Credentials final : public Botan::Credentials_Manager {
 public:
  explicit Credentials(std::shared_ptr<const CertifiedKey> pair) : pair_(std::move(pair)) {}

  std::vector<Botan::X509_Certificate> find_cert_chain(const std::vector<std::string>& keyTypes,
                                                       const std::vector<Botan::AlgorithmIdentifier>&,
                                                       const std::vector<Botan::X509_DN>&, const std::string& type,
                                                       const std::string&) override {
    if (type != "tls-server") return {};
    if (!keyTypes.empty() && std::find(keyTypes.begin(), keyTypes.end(), pair_->key->algo_name()) == keyTypes.end()) {
      return {};
    }
    return pair_->chain;
  }

  std::shared_ptr<Botan::Private_Key> private_key_for(const Botan::X509_Certificate& cert, const std::string&,
                                                      const std::string&) override {
    return cert == pair_->chain.front() ? pair_->key : nullptr;
  }

 private:
  std::shared_ptr<const CertifiedKey> pair_;
};

// Botan's events, collected into the buffers of the call under way.
class Sink final : public Botan::TLS::Callbacks {
 public:
  std::vector<uint8_t>* plain = nullptr;
  std::vector<uint8_t>* out = nullptr;
  bool peerClosed = false;

  void tls_emit_data(std::span<const uint8_t> data) override { out->insert(out->end(), data.begin(), data.end()); }
  void tls_record_received(uint64_t, std::span<const uint8_t> data) override {
    plain->insert(plain->end(), data.begin(), data.end());
  }
  void tls_alert(Botan::TLS::Alert alert) override {
    if (alert.type() == Botan::TLS::Alert::CloseNotify || alert.is_fatal()) peerClosed = true;
  }
  std::string tls_server_choose_app_protocol(const std::vector<std::string>& offered) override {
    // No ALPN, or one that names HTTP/1.1: the only protocol here.
    if (offered.empty() || std::find(offered.begin(), offered.end(), kHttp11) != offered.end()) {
      return offered.empty() ? std::string() : std::string(kHttp11);
    }
    throw Botan::TLS::TLS_Exception(Botan::TLS::Alert::NoApplicationProtocol, "no protocol the relay speaks");
  }
};

// One connection's TLS session.
class Session final : public ws::RecordLayer {
 public:
  Session(std::shared_ptr<const CertifiedKey> pair, const std::shared_ptr<const Botan::TLS::Policy>& policy,
          const std::shared_ptr<Botan::TLS::Session_Manager>& sessions,
          const std::shared_ptr<Botan::RandomNumberGenerator>& rng)
      : sink_(std::make_shared<Sink>()),
        server_(sink_, sessions, std::make_shared<Credentials>(std::move(pair)), policy, rng) {}

  error_code Receive(std::span<const uint8_t> in, std::vector<uint8_t>& plain, std::vector<uint8_t>& out) override {
    Use use(*sink_, plain, out);
    try {
      server_.received_data(in);
    } catch (const std::exception&) {
      // Botan has queued its alert in `out` already.
      return sessionFailed();
    }
    return sink_->peerClosed ? error_code(asio::error::eof) : error_code();
  }

  error_code Send(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    std::vector<uint8_t> none;
    Use use(*sink_, none, out);
    try {
      server_.send(data);
    } catch (const std::exception&) {
      // Closed, or failed earlier: nothing more goes out on this session.
      return sessionFailed();
    }
    return {};
  }

  void Close(std::vector<uint8_t>& out) override {
    std::vector<uint8_t> none;
    Use use(*sink_, none, out);
    try {
      if (server_.is_active()) server_.close();
    } catch (const std::exception&) {
    }
  }

  bool active() const { return server_.is_active(); }
  bool closed() const { return sink_->peerClosed || server_.is_closed(); }

 private:
  // Points the sink at the caller's buffers for one call.
  struct Use {
    Use(Sink& s, std::vector<uint8_t>& plain, std::vector<uint8_t>& out) : sink(s) {
      sink.plain = &plain;
      sink.out = &out;
    }
    ~Use() { sink.plain = sink.out = nullptr; }
    Sink& sink;
  };

  std::shared_ptr<Sink> sink_;
  Botan::TLS::Server server_;
};

// Writes the session's flight before the timer's deadline; kReady once it
// is all on the socket.
asio::awaitable<TlsAccepted::Outcome> sendFlight(tcp::socket& socket, asio::steady_timer& timer,
                                                 std::vector<uint8_t>& out) {
  auto w = co_await (asio::async_write(socket, asio::buffer(out), kTuple) || timer.async_wait(kTuple));
  if (w.index() == 1) co_return TlsAccepted::Outcome::kTimedOut;
  if (std::get<0>(std::get<0>(w))) co_return TlsAccepted::Outcome::kFailed;
  out.clear();
  co_return TlsAccepted::Outcome::kReady;
}

}  // namespace

struct TlsServer::Shared {
  std::shared_ptr<const Botan::TLS::Policy> policy = std::make_shared<RelayPolicy>();
  // Sessions are not resumed: a new connection costs a full handshake, and
  // the relay keeps no state about its clients.
  std::shared_ptr<Botan::TLS::Session_Manager> sessions;
  std::shared_ptr<Botan::RandomNumberGenerator> rng = std::make_shared<Botan::System_RNG>();
  Shared() : sessions(std::make_shared<Botan::TLS::Session_Manager_Noop>()) {}
};

TlsServer::TlsServer(std::shared_ptr<CertificateStore> certificates)
    : certificates_(std::move(certificates)), shared_(std::make_shared<Shared>()) {}

TlsServer::~TlsServer() = default;

asio::awaitable<TlsAccepted> TlsServer::Accept(tcp::socket socket, std::chrono::steady_clock::time_point deadline) {
  TlsAccepted result;
  auto session = std::make_unique<Session>(certificates_->Current(), shared_->policy, shared_->sessions, shared_->rng);
  asio::steady_timer timer(socket.get_executor());
  // (A deadline of time_point::max() never comes.)
  timer.expires_at(deadline);
  std::vector<uint8_t> in(kHandshakeChunk), plain, out;
  auto fail = [&](TlsAccepted::Outcome why) {
    error_code ignored;
    socket.close(ignored);
    result.outcome = why;
    return std::move(result);
  };
  // Each step either sends what the session has to say or reads more of the
  // peer's flight; both wait at most until the deadline.
  while (!session->active()) {
    if (!out.empty()) {
      if (auto sent = co_await sendFlight(socket, timer, out); sent != TlsAccepted::Outcome::kReady) {
        co_return fail(sent);
      }
    }
    if (session->closed()) co_return fail(TlsAccepted::Outcome::kFailed);
    auto r = co_await (socket.async_read_some(asio::buffer(in), kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return fail(TlsAccepted::Outcome::kTimedOut);
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return fail(TlsAccepted::Outcome::kFailed);
    if (session->Receive(std::span(in.data(), n), plain, out)) {
      // Send the alert that says why, then give up.
      error_code ignored;
      socket.non_blocking(true, ignored);
      if (!out.empty()) socket.write_some(asio::buffer(out), ignored);
      co_return fail(TlsAccepted::Outcome::kFailed);
    }
  }
  // The session's last flight (TLS 1.2's Finished) goes before any data;
  // what the client sent along with its Finished is already decrypted.
  if (!out.empty()) {
    if (auto sent = co_await sendFlight(socket, timer, out); sent != TlsAccepted::Outcome::kReady) {
      co_return fail(sent);
    }
  }
  result.outcome = TlsAccepted::Outcome::kReady;
  result.transport.emplace(std::move(socket), std::move(session), std::move(plain));
  co_return result;
}

}  // namespace relay
