// The terminal peer's event loop and relay socket: Boost.Asio carries the WebSocket (ws:// or wss://), the core's cooperative runtime runs the join and the channel.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "core/wsconn.h"
#include "runtime/scheduler.h"

namespace chat {

// One thread: Asio's loop delivers socket events, timers and typed lines;
// after each, Kick runs the core's ready tasks until they all wait again
// (the same contract the page's glue keeps with the core).
class Loop {
 public:
  Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  rt::Scheduler& sched() { return *sched_; }
  void Kick() {
    if (sched_) sched_->RunReady();
  }
  // Destroys the tasks that still wait, while the objects they wait on are
  // alive: call before those objects go.
  void Shutdown() { sched_.reset(); }
  // Runs until Stop (or until nothing is left to do).
  void Run() { io_.run(); }
  void Stop() { io_.stop(); }

 private:
  void arm(rt::Time t);

  boost::asio::io_context io_;
  std::optional<rt::Scheduler> sched_;
  boost::asio::steady_timer timer_;
};

// A relay WebSocket address, split for dialling.
struct RelayAddress {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // always set (80 or 443 when the address has none)
  std::string target;  // path and query
  std::string hostHeader;
};

// Parses ws://host[:port]/path?query or wss://...; other schemes, user
// information, a missing host or a bad port fail with a one-line reason.
qm::Result<RelayAddress> ParseRelayAddress(const std::string& url);

struct TLSOptions {
  bool insecure = false;  // no certificate or host-name check
  std::string caFile;     // trust these certificates instead of the system's
};

// The relay speaks in text messages before the conversation starts: one
// control message of a few dozen bytes of JSON ({"type":"paired","role":
// "server"} is 33). Until it has come, the peer's bytes cannot either (the
// relay forwards them only after pairing), so anything else is refused
// before it is kept: a message longer than this (from its frame header,
// before its payload is read), and any binary message before the first
// text. What a hostile relay can make the terminal hold before pairing is
// then one such message; after it, text messages are held to this size too
// (the core keeps at most 4 of them), binary ones to ws/'s 4 MiB.
inline constexpr size_t kMaxControlMessage = 1024;

class NativeSocket;

// The relay socket as the core sees it (a wsConn, as the page's WebSocket
// is), plus the native side that knows how the connection went.
struct RelaySocket {
  std::shared_ptr<core::wsConn> conn;
  std::shared_ptr<NativeSocket> native;
};

// Starts connecting at once; the adapter's open event follows the accepted
// upgrade, and a failure fires its error and close events, as a browser's
// WebSocket does. onDone runs on the loop once the socket is fully closed.
RelaySocket OpenRelaySocket(Loop& loop, const RelayAddress& addr, const TLSOptions& tls,
                            std::function<void()> onDone);

class NativeSocket : public std::enable_shared_from_this<NativeSocket> {
 public:
  NativeSocket(Loop& loop, std::function<void()> onDone) : loop_(loop), onDone_(std::move(onDone)) {}
  // What went wrong with the transport, for the user ("connection refused",
  // "certificate verify failed", ...); empty while nothing did.
  const std::string& failure() const { return failure_; }
  bool done() const { return done_; }

 private:
  friend class SocketHandle;
  friend RelaySocket OpenRelaySocket(Loop&, const RelayAddress&, const TLSOptions&, std::function<void()>);

 public:
  struct State;  // defined where the socket is driven

 private:

  void send(std::vector<uint8_t> bytes);
  void close();
  void kickWriter();
  void finishIfIdle();

  Loop& loop_;
  std::function<void()> onDone_;
  std::weak_ptr<core::wsConn> conn_;
  std::shared_ptr<State> st_;
  std::string failure_;
  bool done_ = false;
};

}  // namespace chat
