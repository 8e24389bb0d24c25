// Relays for the hub tests: the hub behind a minimal HTTP loop in this
// process (any wait, log captured), or the quillmar-relay executable started
// on a free loopback port (600-second wait, log read from its standard error).
#pragma once

#include "relay/exchange.h"
#include "relay/hub.h"
#include "relay/tests/relay_process.h"
#include "ws/tests/raw_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hubtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

class Relay {
 public:
  virtual ~Relay() = default;
  virtual uint16_t port() const = 0;
  // The relay's log lines so far (without any date prefix).
  virtual std::vector<std::string> Log() = 0;
};

// The hub behind the smallest HTTP loop that does what the relay's server
// does for "/ws": read a request, hand it over as an Exchange, write the reply
// unless the connection was taken over.
class InProcessRelay : public Relay {
 public:
  explicit InProcessRelay(std::chrono::steady_clock::duration wait, int threads = 2, relay::HubLimits limits = {})
      : io_(), hub_(wait,
                    [this](std::string_view line) {
                      std::lock_guard lock(mu_);
                      log_.emplace_back(line);
                    },
                    limits),
        acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~InProcessRelay() override {
    // Let every room end first (the clients are gone by now; a waiting peer
    // ends with the short wait), so no coroutine is left suspended when the
    // context is torn down.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((hub_.WaitingRooms() > 0 || hub_.ActiveRooms() > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const override { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Log() override {
    std::lock_guard lock(mu_);
    return log_;
  }
  relay::Hub& hub() { return hub_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(ws::Transport s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      relay::Request req;
      auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      relay::Exchange ex(req, s, buf);
      std::string_view target = req.target();
      if (target.substr(0, target.find('?')) == "/ws") {
        co_await hub_.HandleWS(ex);
      } else {
        ex.Error(http::status::not_found, "404 page not found");
      }
      if (ex.hijacked()) co_return;
      auto& res = ex.response();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  // The hub goes before the io_context: the rooms it holds use the
  // context's services. The coroutines the context still holds at the end
  // are only destroyed, never resumed, so they do not touch the hub.
  asio::io_context io_;
  relay::Hub hub_;
  relay::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

inline uint16_t FreePort() {
  asio::io_context io;
  relay::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// quillmar-relay itself, listening on 127.0.0.1 only.
class ProcessRelay : public Relay {
 public:
  explicit ProcessRelay(const std::string& binary) {
    // The port can be taken between FreePort and the relay's bind: then the
    // relay exits at once and another port is tried.
    for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
      port_ = FreePort();
      proc_ = std::make_unique<relay::testing::RelayProcess>(
          binary, std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port_)});
      ready_ = proc_->WaitForPort(port_);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const override { return port_; }
  std::vector<std::string> Log() override {
    std::vector<std::string> lines;
    for (const std::string& line : RawLog()) {
      // "YYYY/MM/DD HH:MM:SS " in front of every line.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }
  std::vector<std::string> RawLog() {
    proc_->Drain();
    return proc_->Lines();
  }

 private:
  std::unique_ptr<relay::testing::RelayProcess> proc_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// A WebSocket upgrade request for target (path and query), with extra
// header lines (each ending in CR LF) before the blank line.
inline std::string UpgradeRequest(const std::string& target, std::string_view extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         std::string(extra) + "\r\n";
}

// A WebSocket in room (the text as it goes into the query) of the relay on
// port, its 101 read.
inline wstest::RawPeer JoinRoom(uint16_t port, const std::string& room) {
  auto p = wstest::RawPeer::Connect(port);
  EXPECT_TRUE(p) << "connect";
  p->Send(UpgradeRequest("/ws?room=" + room));
  std::string head = p->ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  return std::move(*p);
}

}  // namespace hubtest
