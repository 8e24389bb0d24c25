// TLS on the relay's connections: the handshake of a new connection, under a
// deadline, with the certificate the store holds at that moment; after it the
// connection is a ws::Transport like any other.
#pragma once

#include "relay/tls_certificates.h"
#include "ws/transport.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace relay {

// What a handshake came to.
struct TlsAccepted {
  enum class Outcome {
    kReady,     // transport holds the connection
    kTimedOut,  // the deadline passed first
    kFailed,    // the peer went away or sent what TLS does not allow
  };
  Outcome outcome = Outcome::kFailed;
  std::optional<ws::Transport> transport;
};

// What every TLS connection shares: the certificates, the policy (TLS 1.2
// and 1.3, forward-secret AEAD suites only) and the random source.
class TlsServer {
 public:
  explicit TlsServer(std::shared_ptr<CertificateStore> certificates);
  ~TlsServer();

  CertificateStore& certificates() { return *certificates_; }

  // Runs the server side of the handshake; a zero deadline
  // (time_point::max()) waits for ever. The socket is closed on failure.
  boost::asio::awaitable<TlsAccepted> Accept(boost::asio::ip::tcp::socket socket,
                                             std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  std::shared_ptr<CertificateStore> certificates_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace relay
