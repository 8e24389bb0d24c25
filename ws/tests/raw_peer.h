// A blocking loopback socket that speaks WebSocket byte by byte, for tests
// that need malformed frames or want to see exactly what the other side sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wstest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Any byte container (test bytes or a received message's payload) as text.
template <class Range>
std::string S(const Range& b) {
  return std::string(b.begin(), b.end());
}

// One frame as written by a test: every field can be set wrong on purpose.
struct FrameSpec {
  uint8_t b0 = 0x82;      // FIN + binary
  Bytes payload;
  bool mask = true;
  int lenForm = 0;        // 0 shortest, 16 or 64 to force an extended length
  std::optional<uint64_t> declaredLength;  // a length other than payload.size()
  uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
};

inline Bytes EncodeFrame(const FrameSpec& f) {
  Bytes out;
  out.push_back(f.b0);
  uint64_t len = f.declaredLength.value_or(f.payload.size());
  uint8_t m = f.mask ? 0x80 : 0;
  if (f.lenForm == 64 || (f.lenForm == 0 && len > 0xffff)) {
    out.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(len >> s));
  } else if (f.lenForm == 16 || (f.lenForm == 0 && len > 125)) {
    out.push_back(m | 126);
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
  } else {
    out.push_back(m | uint8_t(len));
  }
  if (f.mask) out.insert(out.end(), f.key, f.key + 4);
  size_t start = out.size();
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  if (f.mask)
    for (size_t i = start; i < out.size(); i++) out[i] ^= f.key[(i - start) % 4];
  return out;
}

inline Bytes Frame(uint8_t b0, const Bytes& payload, bool mask = true) {
  FrameSpec f;
  f.b0 = b0;
  f.payload = payload;
  f.mask = mask;
  return EncodeFrame(f);
}

// A frame as read back.
struct Got {
  uint8_t b0 = 0;
  bool masked = false;
  size_t headerLen = 0;
  uint8_t key[4] = {};
  Bytes payload;
  uint8_t opcode() const { return b0 & 0x0f; }
  bool fin() const { return b0 & 0x80; }
};

class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  RawPeer(RawPeer&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_) { o.fd_ = -1; }
  RawPeer& operator=(RawPeer&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      buf_ = std::move(o.buf_);
      eof_ = o.eof_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  static std::optional<RawPeer> Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RawPeer(fd);
  }

  int fd() const { return fd_; }

  bool Send(const Bytes& b) { return Send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
  bool Send(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Half-closes the sending side (the peer reads end of stream).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the buffer holds n bytes; false on end of stream, error or
  // timeout.
  bool Fill(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      uint8_t tmp[65536];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      buf_.insert(buf_.end(), tmp, tmp + got);
    }
    return true;
  }

  Bytes Take(size_t n) {
    Bytes out(buf_.begin(), buf_.begin() + n);
    buf_.erase(buf_.begin(), buf_.begin() + n);
    return out;
  }

  // The HTTP response head (through the blank line), or "" on failure.
  std::string ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string_view have(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      size_t end = have.find("\r\n\r\n");
      if (end != std::string_view::npos) return S(Take(end + 4));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(buf_.size() + 1, left)) return "";
    }
  }

  std::optional<Got> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!Fill(2, timeout)) return std::nullopt;
    Got g;
    g.b0 = buf_[0];
    g.masked = buf_[1] & 0x80;
    uint64_t len = buf_[1] & 0x7f;
    size_t hl = 2;
    if (len == 126) hl = 4;
    if (len == 127) hl = 10;
    if (g.masked) hl += 4;
    if (!Fill(hl, timeout)) return std::nullopt;
    if (len == 126) len = uint64_t(buf_[2]) << 8 | buf_[3];
    if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; i++) len = len << 8 | buf_[i];
    }
    uint8_t* key = g.key;
    if (g.masked) std::memcpy(key, &buf_[hl - 4], 4);
    if (!Fill(hl + len, timeout)) return std::nullopt;
    Take(hl);
    g.headerLen = hl;
    g.payload = Take(len);
    if (g.masked)
      for (size_t i = 0; i < g.payload.size(); i++) g.payload[i] ^= key[i % 4];
    return g;
  }

  // True when the other side closes the stream within the timeout (any
  // bytes still arriving are discarded).
  bool WaitEOF(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    buf_.clear();
    while (Fill(1, timeout)) buf_.clear();
    return eof_;
  }

  // True when nothing at all arrives within the window.
  bool Quiet(std::chrono::milliseconds window) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(window.count())) == 0;
  }

 private:
  int fd_ = -1;
  Bytes buf_;
  bool eof_ = false;
};

}  // namespace wstest
