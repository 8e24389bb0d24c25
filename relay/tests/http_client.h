// Test helpers: a raw HTTP/1.1 client over a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace relay::testing {

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  // The first value of a header (name compared ignoring case), if present.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
};

// A connected loopback socket, closed when it goes; reads time out after a few
// seconds so a hung server fails the test instead of hanging it.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the pending buffer; false on end of stream, error
  // or timeout.
  bool Fill(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads one reply. head: the request was HEAD (no body follows).
  std::optional<HttpReply> ReadReply(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    HttpReply r;
    std::string_view hdr(pending_.data(), end);
    size_t lineEnd = hdr.find("\r\n");
    r.statusLine = std::string(hdr.substr(0, lineEnd));
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = hdr.find("\r\n", start);
      std::string_view line = hdr.substr(start, lineEnd == std::string_view::npos ? hdr.npos : lineEnd - start);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pending_.erase(0, end + 4);
    bool noBody = head || r.status == 304 || r.status == 204 || r.status < 200;
    if (!noBody) {
      if (auto cl = r.Get("Content-Length")) {
        size_t want = std::stoul(*cl);
        while (pending_.size() < want) {
          if (!Fill()) return std::nullopt;
        }
        r.body = pending_.substr(0, want);
        pending_.erase(0, want);
      } else {
        while (Fill()) {
        }
        r.body = std::move(pending_);
        pending_.clear();
      }
    }
    return r;
  }

  // True when the server closed the connection (within the timeout).
  bool ClosedByPeer(int timeoutMs = 5000) {
    while (Fill(timeoutMs)) {
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  std::string& pending() { return pending_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection; "Connection: close" is not sent, the
// reply is read by its length.
inline std::optional<HttpReply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view extraHeaders = {}) {
  Conn c(port);
  if (!c.ok()) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) + "\r\n";
  if (!c.Send(req)) return std::nullopt;
  return c.ReadReply(method == "HEAD");
}

inline std::optional<HttpReply> Get(uint16_t port, std::string_view target, std::string_view extra = {}) {
  return Fetch(port, "GET", target, extra);
}

// A loopback port nobody listens on right now.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace relay::testing
