// What the native and the WebAssembly channel benchmarks both run: one
// complete handshake, and one message through a keyed channel pair.
#pragma once

#include <memory>
#include <optional>

#include "runtime/bufio.h"
#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "securechannel/handshake.h"
#include "securechannel/tests/channel_testing.h"

namespace securechannel::bench {

using testing::FixedIdentity;
using ChannelResult = qm::Result<std::unique_ptr<Channel>>;

inline rt::Task<void> Side(bool client, std::shared_ptr<rt::Stream> conn, const Config* cfg,
                           std::optional<ChannelResult>* out) {
  if (client) {
    out->emplace(co_await Client(std::move(conn), cfg));
  } else {
    out->emplace(co_await Server(std::move(conn), cfg));
  }
}

// Both sides on sched's thread over an unbuffered pipe; true when both ends
// got a channel.
inline bool HandshakeOnce(rt::Scheduler& sched, const Config& client, const Config& server) {
  auto [a, b] = rt::NewPipe();
  std::optional<ChannelResult> c, s;
  sched.Spawn(Side(true, std::move(a), &client, &c));
  sched.Spawn(Side(false, std::move(b), &server, &s));
  sched.RunReady();
  return c && c->ok() && s && s->ok();
}

// A client and a server channel over a buffered pipe with fixed keys and no
// handshake: what throughput figures measure is the channel alone.
struct ChannelPair {
  std::unique_ptr<Channel> client, server;
};

inline ChannelPair KeyedPair(const Config& cfg) {
  auto [a, b] = rt::NewPipe({.buffered = true});
  std::shared_ptr<rt::Stream> sa = std::move(a), sb = std::move(b);
  const SecretBytes k1(32, 1), k2(32, 2);
  return {newChannel(sa, std::make_unique<rt::BufferedReader>(*sa), std::make_unique<rt::BufferedWriter>(*sa), cfg,
                     k1, k2, DirClientToServer, DirServerToClient, PublicIdentity{}),
          newChannel(sb, std::make_unique<rt::BufferedReader>(*sb), std::make_unique<rt::BufferedWriter>(*sb), cfg,
                     k1, k2, DirServerToClient, DirClientToServer, PublicIdentity{})};
}

inline rt::Task<void> SendOne(Channel& c, const Bytes& m) { (void)co_await c.Send(m); }

inline rt::Task<void> ReceiveOne(Channel& c, size_t* got) {
  auto m = co_await c.Receive();
  if (m.ok()) *got += m->size();
}

// Seal, frame, buffered write, pipe, buffered read, open, unpad: one message
// from client to server. Returns the bytes that arrived.
inline size_t SendThrough(rt::Scheduler& sched, ChannelPair& p, const Bytes& msg) {
  size_t got = 0;
  sched.Spawn(SendOne(*p.client, msg));
  sched.Spawn(ReceiveOne(*p.server, &got));
  sched.RunReady();
  return got;
}

}  // namespace securechannel::bench
