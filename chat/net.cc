// Relay sockets for the terminal peer: dialling ws:// and wss:// through ws/'s client role, TLS with verification, and the bridge to the core's runtime.
#include "chat/net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>

#include "common/text.h"
#include "ws/conn.h"

namespace chat {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a leaving socket waits for the relay to answer its Close frame
// (everything written before it has then been read by the relay), and how
// long a TLS tunnel waits for the server's close_notify.
constexpr auto kCloseGrace = 5s;
constexpr auto kTLSShutdownGrace = 2s;
constexpr size_t kTunnelChunk = 16 * 1024;
// CA bundles of the common Linux families: Debian, Ubuntu, Arch and Alpine;
// Fedora and RHEL; openSUSE; Alpine's and the BSDs' other name.
constexpr const char* kTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

}  // namespace

// ---- the loop ------------------------------------------------------------------

Loop::Loop() : timer_(io_) {
  sched_.emplace(rt::SystemClock());
  sched_->OnNextDeadline([this](rt::Time t) { arm(t); });
}

void Loop::arm(rt::Time t) {
  if (rt::IsZero(t)) {
    timer_.cancel();
    return;
  }
  rt::Duration left = t - sched_->Now();
  if (left < rt::Duration::zero()) left = rt::Duration::zero();
  timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(left));
  timer_.async_wait([this](error_code ec) {
    if (!ec) Kick();
  });
}

// ---- addresses -----------------------------------------------------------------

qm::Result<RelayAddress> ParseRelayAddress(const std::string& url) {
  auto bad = [&](std::string_view why) {
    return qm::Error::New("bad relay address " + url + ": " + std::string(why));
  };
  RelayAddress a;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return bad("want ws://HOST[:PORT]/PATH or wss://...");
  std::string scheme = qm::AsciiLower(url.substr(0, colon));
  if (scheme == "ws") {
    a.tls = false;
  } else if (scheme == "wss") {
    a.tls = true;
  } else {
    return bad("use a ws(s):// address");
  }
  std::string rest = url.substr(colon + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  if (authority.find('@') != std::string::npos) return bad("user information is not allowed");
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return bad("unclosed IPv6 literal");
    a.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after the IPv6 literal");
      port = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    a.host = authority.substr(0, pc);
    if (pc != std::string::npos) port = authority.substr(pc + 1);
  }
  if (a.host.empty()) return bad("no host");
  if (port.empty()) {
    port = a.tls ? "443" : "80";
    a.hostHeader = authority.back() == ':' ? authority.substr(0, authority.size() - 1) : authority;
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
        std::stoi(port) > 65535) {
      return bad("bad port");
    }
    a.hostHeader = authority;
  }
  a.port = port;
  a.target = target;
  return a;
}

// ---- the socket ----------------------------------------------------------------

namespace {

// Why a message from the relay ends the connection, or empty when it is fine
// (kMaxControlMessage says why).
std::string refuseFromRelay(int type, size_t size, bool controlSeen) {
  if (type == ws::TextMessage && size > kMaxControlMessage) {
    return "relay sent a text message of " + std::to_string(size) + " bytes; its control messages are at most " +
           std::to_string(kMaxControlMessage);
  }
  if (type != ws::TextMessage && !controlSeen) {
    return "relay sent binary data before its control message (" + std::to_string(size) +
           (size == 1 ? " byte)" : " bytes)");
  }
  return {};
}

}  // namespace

// What the wsConn owns: forwards its two calls to the shared native side,
// which outlives it until the connection is closed.
class SocketHandle final : public core::BrowserSocket {
 public:
  explicit SocketHandle(std::shared_ptr<NativeSocket> s) : s_(std::move(s)) {}
  void Send(std::span<const uint8_t> p) override { s_->send(std::vector<uint8_t>(p.begin(), p.end())); }
  void Close() override { s_->close(); }

 private:
  std::shared_ptr<NativeSocket> s_;
};

// A TLS connection to the relay with a socket pair in front of it: ws::Conn
// speaks to one end of the pair as to any connected socket, two pumps copy
// between the other end and the TLS stream.
struct Tunnel {
  Tunnel(asio::io_context& io, tcp::socket raw, ssl::context& ctx) : tls(std::move(raw), ctx), outer(io) {}
  ssl::stream<tcp::socket> tls;
  tcp::socket outer;
};

struct NativeSocket::State {
  ws::ConnPtr ws;
  std::deque<std::vector<uint8_t>> out;
  bool writing = false;
  bool closeRequested = false;
  bool closeSent = false;
  bool sentAny = false;  // some data went out: leaving must not lose it
  bool readerDone = false;
  bool writerDone = false;
  std::unique_ptr<ssl::context> ctx;
  std::shared_ptr<Tunnel> tunnel;
  std::unique_ptr<asio::steady_timer> grace;
};

namespace {

std::string describe(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason text alone ("certificate verify failed").
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return std::string("TLS: ") + reason;
  }
  return ec.message();
}

asio::awaitable<void> pump(std::shared_ptr<Tunnel> t, bool fromTLS) {
  std::vector<uint8_t> buf(kTunnelChunk);
  for (;;) {
    error_code ec;
    size_t n = 0;
    if (fromTLS) {
      std::tie(ec, n) = co_await t->tls.async_read_some(asio::buffer(buf), kTuple);
    } else {
      std::tie(ec, n) = co_await t->outer.async_read_some(asio::buffer(buf), kTuple);
    }
    if (n > 0) {
      error_code wec;
      if (fromTLS) {
        std::tie(wec, std::ignore) = co_await asio::async_write(t->outer, asio::buffer(buf.data(), n), kTuple);
      } else {
        std::tie(wec, std::ignore) = co_await asio::async_write(t->tls, asio::buffer(buf.data(), n), kTuple);
      }
      if (wec) ec = wec;
    }
    if (!ec) continue;
    error_code ignored;
    if (fromTLS) {
      // The relay's side ended: the WebSocket layer reads the end next.
      t->outer.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      // Our side ended: say so in TLS (close_notify), briefly, then drop the
      // connection.
      asio::steady_timer timer(t->outer.get_executor());
      timer.expires_after(kTLSShutdownGrace);
      timer.async_wait([t](error_code e) {
        if (e) return;
        error_code ig;
        t->tls.lowest_layer().close(ig);
      });
      co_await t->tls.async_shutdown(kTuple);
      timer.cancel();
      t->tls.lowest_layer().close(ignored);
      t->outer.close(ignored);
    }
    co_return;
  }
}

asio::awaitable<qm::Result<ws::ConnPtr>> dialTLS(const RelayAddress& a, const TLSOptions& opt,
                                                 NativeSocket::State& st) {
  auto exec = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(exec.context());
  st.ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  st.ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (!opt.caFile.empty()) {
    st.ctx->load_verify_file(opt.caFile, ec);
    if (ec) co_return qm::Error::New("reading " + opt.caFile + ": " + describe(ec));
  } else {
    st.ctx->set_default_verify_paths(ec);
    // Those paths are where the OpenSSL we were built with keeps them; the
    // static release executable also runs on systems that keep their trust
    // store elsewhere, so the first bundle of the usual places is added
    // (unless the user named one through SSL_CERT_FILE or SSL_CERT_DIR).
    if (std::getenv("SSL_CERT_FILE") == nullptr && std::getenv("SSL_CERT_DIR") == nullptr) {
      for (const char* bundle : kTrustBundles) {
        if (::access(bundle, R_OK) != 0) continue;
        error_code bec;
        st.ctx->load_verify_file(bundle, bec);
        if (!bec) break;
      }
    }
  }

  tcp::resolver resolver(exec);
  auto [rec, results] = co_await resolver.async_resolve(a.host, a.port, kTuple);
  if (rec) co_return qm::Error::New(describe(rec));
  tcp::socket raw(exec);
  auto [cec, ep] = co_await asio::async_connect(raw, results, kTuple);
  if (cec) co_return qm::Error::New(describe(cec));
  raw.set_option(tcp::no_delay(true), ec);

  auto t = std::make_shared<Tunnel>(io, std::move(raw), *st.ctx);
  SSL* ssl = t->tls.native_handle();
  error_code addrErr;
  asio::ip::make_address(a.host, addrErr);
  bool isIP = !addrErr;
  // Server name indication is for names only (RFC 6066 section 3).
  if (!isIP) SSL_set_tlsext_host_name(ssl, a.host.c_str());
  if (opt.insecure) {
    t->tls.set_verify_mode(ssl::verify_none);
  } else {
    t->tls.set_verify_mode(ssl::verify_peer);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str()) : SSL_set1_host(ssl, a.host.c_str());
    if (ok != 1) co_return qm::Error::New("TLS: cannot check the host name " + a.host);
  }
  auto [hec] = co_await t->tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return qm::Error::New(std::string("TLS: certificate of ") + a.host +
                               " not accepted: " + X509_verify_cert_error_string(verify));
    }
    co_return qm::Error::New(describe(hec));
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    co_return qm::Error::New("socketpair failed");
  }
  // The pair is local; the TCP type only gives ws::Conn the socket it expects
  // (reads, writes, waits and shutdown are the same calls for both families).
  tcp::socket inner(exec);
  inner.assign(tcp::v4(), sv[0], ec);
  t->outer.assign(tcp::v4(), sv[1], ec);
  st.tunnel = t;
  asio::co_spawn(exec, pump(t, true), asio::detached);
  asio::co_spawn(exec, pump(t, false), asio::detached);
  co_return co_await ws::Handshake(inner, a.hostHeader, a.target);
}

}  // namespace

void NativeSocket::send(std::vector<uint8_t> bytes) {
  if (st_->closeRequested || st_->writerDone) return;  // like a closed browser socket: dropped
  st_->out.push_back(std::move(bytes));
  kickWriter();
}

void NativeSocket::close() {
  if (st_->closeRequested) return;
  st_->closeRequested = true;
  kickWriter();
}

void NativeSocket::kickWriter() {
  if (!st_->ws || st_->writing || st_->writerDone) return;
  st_->writing = true;
  auto self = shared_from_this();
  // Coroutine lambdas take what they use as parameters: captures would die
  // with the lambda object when co_spawn returns.
  asio::co_spawn(
      loop_.io(),
      [](std::shared_ptr<NativeSocket> self) -> asio::awaitable<void> {
        State& st = *self->st_;
        while (!st.out.empty()) {
          std::vector<uint8_t> b = std::move(st.out.front());
          st.out.pop_front();
          st.sentAny = true;
          if (qm::Error err = co_await st.ws->WriteBinary(b)) {
            if (self->failure_.empty()) self->failure_ = err.Message();
            st.out.clear();
            st.writerDone = true;
            break;
          }
        }
        st.writing = false;
        if (st.closeRequested && !st.closeSent) {
          st.closeSent = true;
          st.writerDone = true;
          // Leave the way that loses nothing: Close frame first, the socket
          // only once the relay answered (it has read all we wrote) or after
          // a grace period.
          if (!st.sentAny) {
            // Nothing to lose, and a relay that has not paired us yet does
            // not read (so would not answer): close at once.
            co_await st.ws->Close();
          } else {
            co_await st.ws->SendClose();
          }
          if (!st.readerDone && st.sentAny) {
            st.grace = std::make_unique<asio::steady_timer>(self->loop_.io(), kCloseGrace);
            st.grace->async_wait([self](error_code ec) {
              if (ec) return;
              asio::co_spawn(self->loop_.io(), self->st_->ws->Close(), asio::detached);
            });
          }
        }
        self->finishIfIdle();
      }(self),
      asio::detached);
}

void NativeSocket::finishIfIdle() {
  if (done_ || !st_->readerDone || st_->writing) return;
  done_ = true;
  if (st_->grace) st_->grace->cancel();
  if (st_->ws) {
    auto self = shared_from_this();
    asio::co_spawn(
        loop_.io(),
        [](std::shared_ptr<NativeSocket> self) -> asio::awaitable<void> {
          co_await self->st_->ws->Close();
          if (self->onDone_) self->onDone_();
        }(self),
        asio::detached);
  } else if (onDone_) {
    asio::post(loop_.io(), onDone_);
  }
}

RelaySocket OpenRelaySocket(Loop& loop, const RelayAddress& addr, const TLSOptions& tls,
                            std::function<void()> onDone) {
  auto native = std::make_shared<NativeSocket>(loop, std::move(onDone));
  native->st_ = std::make_shared<NativeSocket::State>();
  auto conn = std::make_shared<core::wsConn>(std::make_unique<SocketHandle>(native));
  native->conn_ = conn;
  asio::co_spawn(
      loop.io(),
      [](std::shared_ptr<NativeSocket> native, RelayAddress addr, TLSOptions tls) -> asio::awaitable<void> {
        NativeSocket::State& st = *native->st_;
        auto deliver = [&](auto&& fn) {
          if (auto c = native->conn_.lock()) fn(*c);
          native->loop_.Kick();
        };
        // (Not a conditional expression of two co_awaits: g++ 12 garbles its result.)
        qm::Result<ws::ConnPtr> dialed = qm::Error();
        if (addr.tls) {
          dialed = co_await dialTLS(addr, tls, st);
        } else {
          dialed = co_await ws::Dial(addr.host, addr.port, addr.target);
        }
        if (!dialed.ok()) {
          native->failure_ = dialed.error().Message();
          st.readerDone = true;
          st.writerDone = true;
          deliver([](core::wsConn& c) { c.onError(); });
          deliver([](core::wsConn& c) { c.onClose(); });
          native->finishIfIdle();
          co_return;
        }
        st.ws = dialed.value();
        if (st.closeRequested) {
          // Closed while connecting: the browser fails the socket.
          st.readerDone = true;
          st.writerDone = true;
          deliver([](core::wsConn& c) { c.onClose(); });
          native->finishIfIdle();
          co_return;
        }
        deliver([](core::wsConn& c) { c.onOpen(); });
        native->kickWriter();
        bool controlSeen = false;
        for (;;) {
          if (qm::Error err = co_await st.ws->WaitMessage()) {
            if (!err.Is(ws::ErrEOF) && !st.closeSent && native->failure_.empty()) native->failure_ = err.Message();
            break;
          }
          // Before the control message, a message over its size is refused
          // from its frame header, before any of its payload is read.
          qm::Result<ws::Message> m =
              co_await st.ws->ReadMessage(false, controlSeen ? ws::kSizeCap : kMaxControlMessage);
          if (!m.ok()) {
            if (!controlSeen && m.error().Is(ws::ErrMessageTooLarge) && native->failure_.empty()) {
              native->failure_ = "relay sent a message of more than " + std::to_string(kMaxControlMessage) +
                                 " bytes before its control message";
            } else if (!m.error().Is(ws::ErrEOF) && !st.closeSent && native->failure_.empty()) {
              native->failure_ = m.error().Message();
            }
            break;
          }
          ws::Message& msg = m.value();
          if (std::string why = refuseFromRelay(msg.type, msg.payload.size(), controlSeen); !why.empty()) {
            if (native->failure_.empty()) native->failure_ = why;
            break;
          }
          if (msg.type == ws::TextMessage) {
            controlSeen = true;
            std::string text(msg.payload.begin(), msg.payload.end());
            deliver([&](core::wsConn& c) { c.onText(std::move(text)); });
          } else {
            std::vector<uint8_t> bytes(msg.payload.begin(), msg.payload.end());
            deliver([&](core::wsConn& c) { c.onBinary(std::move(bytes)); });
          }
        }
        st.readerDone = true;
        if (!native->failure_.empty()) deliver([](core::wsConn& c) { c.onError(); });
        deliver([](core::wsConn& c) { c.onClose(); });
        native->finishIfIdle();
      }(native, addr, tls),
      asio::detached);
  return RelaySocket{conn, native};
}

}  // namespace chat
