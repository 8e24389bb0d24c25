// A connection's byte stream: a TCP socket as it is, or with a TLS session's
// record layer between the socket and its reader and writer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ws {

// An established TLS session with no I/O of its own: bytes from the socket go
// in, the peer's data and the bytes to send come out. The relay implements it
// (relay/tls_session.h); this layer knows nothing of certificates.
class RecordLayer {
 public:
  virtual ~RecordLayer() = default;
  // Takes bytes read from the socket. The peer's application data is appended
  // to `plain`, anything to send back (alerts, key updates) to `out`. eof once
  // the peer has closed the session, another error when its data was bad.
  virtual boost::system::error_code Receive(std::span<const uint8_t> in, std::vector<uint8_t>& plain,
                                            std::vector<uint8_t>& out) = 0;
  // Seals application data into records appended to `out`; an error when
  // the session can no longer send (the data is then not taken).
  virtual boost::system::error_code Send(std::span<const uint8_t> data, std::vector<uint8_t>& out) = 0;
  // Appends the session's closing alert to `out` (once).
  virtual void Close(std::vector<uint8_t>& out) = 0;
};

// What the HTTP server, the WebSocket layer and the hub do with a connection,
// with the socket's names and meanings, so that a plain connection costs no
// more than the socket itself. With a record layer the synchronous reads and
// writes never block (they answer would_block instead), whatever
// non_blocking() was told.
class Transport {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  // A plain connection; implicit, so a socket stands wherever a transport is
  // taken.
  Transport(boost::asio::ip::tcp::socket socket);  // NOLINT(google-explicit-constructor)
  // A TLS connection whose handshake is done. `plain` holds the peer's data
  // that came with the end of the handshake; it is read first.
  Transport(boost::asio::ip::tcp::socket socket, std::unique_ptr<RecordLayer> tls, std::vector<uint8_t> plain);
  ~Transport();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;

  bool secure() const { return tls_ != nullptr; }
  // The TCP socket underneath, for its address and options. Reading or
  // writing it directly bypasses the record layer.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  executor_type get_executor() { return socket_.get_executor(); }
  bool is_open() const { return socket_.is_open(); }
  void non_blocking(bool on, boost::system::error_code& ec);
  void close(boost::system::error_code& ec);
  // With a record layer, shutting the sending side first sends the closing
  // alert, tried once without waiting.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);

  size_t read_some(const boost::asio::mutable_buffer& buffer, boost::system::error_code& ec);
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!tls_) return socket_.write_some(buffers, ec);
    return sealSome(gather(buffers), ec);
  }

  // Whether the next read would find something, consuming nothing: no error
  // when bytes are waiting, eof when the stream has ended, would_block when
  // there is nothing yet, or the transport's error.
  boost::system::error_code Probe();
  // Sealed bytes not yet on the socket: a write that returned may leave some,
  // which the next write, or one with no buffers, sends first.
  bool PendingOutput() const { return !out_.empty(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!tls_) return socket_.async_read_some(b, std::move(handler));
          startRead(firstBuffer(b), Handler(std::move(handler)));
        },
        token, buffers);
  }

  // Completes once everything it sealed is on the socket.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!tls_) return socket_.async_write_some(b, std::move(handler));
          startWrite(gather(b), Handler(std::move(handler)));
        },
        token, buffers);
  }

  // Completes when a read would find something (at once when the record
  // layer holds data already), or for writing, when the socket takes more.
  template <typename Token>
  auto async_wait(boost::asio::socket_base::wait_type what, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, what](auto handler) {
          if (!tls_ || what != boost::asio::socket_base::wait_read || !readyToRead()) {
            return socket_.async_wait(what, std::move(handler));
          }
          postReady(boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
        },
        token);
  }

 private:
  template <typename MutableBuffers>
  static boost::asio::mutable_buffer firstBuffer(const MutableBuffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) return *it;
    }
    return {};
  }
  // Up to kSealLimit bytes of a write, as one span: contiguous when the
  // sequence is, otherwise copied into the scratch buffer, so that a frame's
  // header and payload go into the same records.
  template <typename ConstBuffers>
  std::span<const uint8_t> gather(const ConstBuffers& b) {
    std::span<const uint8_t> only;
    size_t pieces = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer c(*it);
      if (c.size() == 0) continue;
      if (++pieces == 1) only = {static_cast<const uint8_t*>(c.data()), c.size()};
    }
    if (pieces <= 1) return only.first(std::min(only.size(), kSealLimit));
    scratch_.resize(std::min(boost::asio::buffer_size(b), kSealLimit));
    boost::asio::buffer_copy(boost::asio::buffer(scratch_), b);
    return scratch_;
  }

  static constexpr size_t kSealLimit = 256 * 1024;

  bool readyToRead() const { return !plain_.empty() || peerClosed_; }
  size_t sealSome(std::span<const uint8_t> data, boost::system::error_code& ec);
  // Sends what it can of out_ without waiting; false when some is left (ec
  // would_block) or the socket failed.
  bool flush(boost::system::error_code& ec);
  void startRead(boost::asio::mutable_buffer buffer, Handler handler);
  void startWrite(std::span<const uint8_t> data, Handler handler);
  // Completes a write of `taken` bytes once no sealed byte is left.
  void drain(size_t taken, Handler handler, bool first);
  void waitWritable(Handler handler, std::function<void(Handler)> next);
  void postReady(boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<RecordLayer> tls_;
  // Decrypted bytes not yet read, and sealed bytes not yet sent; each gives
  // its memory back once empty, so an idle connection holds neither.
  std::vector<uint8_t> plain_;
  size_t plainStart_ = 0;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> scratch_;
  bool peerClosed_ = false;
  bool closeSent_ = false;
};

}  // namespace ws
