// The connection's byte stream: plain calls go straight to the socket; with a
// record layer, reads decrypt what the socket has and writes seal and send.
#include "ws/transport.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ws {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Socket bytes taken per read on a TLS connection: a few records.
constexpr size_t kCipherChunk = 32 * 1024;

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Empties a buffer and gives its memory back.
void release(std::vector<uint8_t>& v) { std::vector<uint8_t>().swap(v); }

// Calls the handler, never from inside the initiating call (posted), or
// directly from a completion of the socket's own. The socket's executor is
// the connection's (its strand, with several I/O threads), which is where
// every task using the transport runs.
template <typename Handler, typename... Args>
void complete(tcp::socket& socket, Handler handler, bool posted, Args... args) {
  if (posted) {
    asio::post(socket.get_executor(), [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
  } else {
    std::move(handler)(args...);
  }
}

}  // namespace

Transport::Transport(tcp::socket socket) : socket_(std::move(socket)) {}

Transport::Transport(tcp::socket socket, std::unique_ptr<RecordLayer> tls, std::vector<uint8_t> plain)
    : socket_(std::move(socket)), tls_(std::move(tls)), plain_(std::move(plain)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

void Transport::non_blocking(bool on, error_code& ec) {
  // A TLS connection's socket stays non-blocking: its reads and writes
  // must never wait inside the record layer.
  if (!tls_) socket_.non_blocking(on, ec);
}

void Transport::close(error_code& ec) { socket_.close(ec); }

void Transport::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  if (tls_ && what != asio::socket_base::shutdown_receive && !closeSent_ && socket_.is_open()) {
    closeSent_ = true;
    tls_->Close(out_);
    error_code ignored;
    flush(ignored);
  }
  socket_.shutdown(what, ec);
}

size_t Transport::read_some(const asio::mutable_buffer& buffer, error_code& ec) {
  if (!tls_) return socket_.read_some(buffer, ec);
  if (auto probe = Probe(); probe) {
    ec = probe;
    return 0;
  }
  ec = {};
  const size_t n = std::min(buffer.size(), plain_.size() - plainStart_);
  std::memcpy(buffer.data(), plain_.data() + plainStart_, n);
  plainStart_ += n;
  if (plainStart_ == plain_.size()) {
    release(plain_);
    plainStart_ = 0;
  }
  return n;
}

error_code Transport::Probe() {
  if (tls_) {
    // Socket bytes may hold only part of a record, or only a record with no
    // data in it: read until data comes out or the socket is drained.
    while (plain_.size() == plainStart_) {
      if (peerClosed_) return asio::error::eof;
      // One buffer per thread: the bytes are handed to the session at once.
      thread_local std::array<uint8_t, kCipherChunk> cipher;
      error_code ec;
      size_t n = socket_.read_some(asio::buffer(cipher), ec);
      if (ec) return ec;
      error_code bad = tls_->Receive(std::span(cipher.data(), n), plain_, out_);
      // Whatever the session says back (its alert too) is tried once.
      error_code ignored;
      if (!out_.empty()) flush(ignored);
      if (bad == asio::error::eof) {
        peerClosed_ = true;
      } else if (bad) {
        return bad;
      }
    }
    return {};
  }
#ifdef _WIN32
  // Winsock has no non-blocking peek flag; the count of bytes waiting says
  // the same except for an end of stream, which the next read then finds.
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  error_code ec;
  size_t waiting = socket_.available(ec);
  if (ec) return ec;
  return waiting > 0 ? error_code() : error_code(asio::error::would_block);
#else
  for (;;) {
    if (!socket_.is_open()) return asio::error::bad_descriptor;
    uint8_t probe;
    ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {};
    if (n == 0) return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return error_code(errno, boost::system::system_category());
  }
#endif
}

bool Transport::flush(error_code& ec) {
  ec = {};
  while (!out_.empty()) {
    size_t n = socket_.write_some(asio::buffer(out_), ec);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) return false;
  }
  release(out_);
  return true;
}

size_t Transport::sealSome(std::span<const uint8_t> data, error_code& ec) {
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // Sealed bytes left from before go first; until they are out, nothing new
  // is taken.
  if (!flush(ec)) return 0;
  if (data.empty()) return 0;
  if ((ec = tls_->Send(data, out_))) return 0;
  // The data is taken: what the socket does not take now waits in out_.
  if (!flush(ec) && wouldBlock(ec)) ec = {};
  return ec ? 0 : data.size();
}

void Transport::startRead(asio::mutable_buffer buffer, Handler handler) {
  error_code ec;
  size_t n = buffer.size() == 0 ? 0 : read_some(buffer, ec);
  if (!wouldBlock(ec)) {
    complete(socket_, std::move(handler), true, ec, n);
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(slot, [this, buffer, h = std::move(handler)](error_code wec) mutable {
                       if (wec) {
                         complete(socket_, std::move(h), false, wec, size_t{0});
                         return;
                       }
                       startRead(buffer, std::move(h));
                     }));
}

void Transport::startWrite(std::span<const uint8_t> data, Handler handler) {
  error_code ec;
  size_t n = sealSome(data, ec);
  if (wouldBlock(ec)) {
    // Sealed bytes from before are still waiting; data is not taken yet.
    waitWritable(std::move(handler), [this, data](Handler h) { startWrite(data, std::move(h)); });
    return;
  }
  if (ec) {
    complete(socket_, std::move(handler), true, ec, size_t{0});
    return;
  }
  drain(n, std::move(handler), true);
}

void Transport::drain(size_t taken, Handler handler, bool first) {
  error_code ec;
  if (flush(ec) || !wouldBlock(ec)) {
    complete(socket_, std::move(handler), first, ec, ec ? size_t{0} : taken);
    return;
  }
  waitWritable(std::move(handler), [this, taken](Handler h) { drain(taken, std::move(h), false); });
}

void Transport::waitWritable(Handler handler, std::function<void(Handler)> next) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  socket_.async_wait(tcp::socket::wait_write,
                     asio::bind_cancellation_slot(
                         slot, [this, next = std::move(next), h = std::move(handler)](error_code wec) mutable {
                           if (wec) {
                             complete(socket_, std::move(h), false, wec, size_t{0});
                             return;
                           }
                           next(std::move(h));
                         }));
}

void Transport::postReady(asio::any_completion_handler<void(error_code)> handler) {
  complete(socket_, std::move(handler), true, error_code());
}

}  // namespace ws
