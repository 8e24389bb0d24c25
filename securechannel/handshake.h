// The handshake drivers: Client and Server run the four-line hybrid handshake and the key confirmation, then hand over
// a Channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "runtime/bufio.h"
#include "runtime/stream.h"
#include "runtime/task.h"
#include "securechannel/channel.h"
#include "securechannel/config.h"
#include "securechannel/extension.h"
#include "securechannel/messages.h"

namespace securechannel {

// The initiator. Runs the whole handshake on the calling task under one
// deadline (cfg->HandshakeTimeout, default 15 s, on the current scheduler's
// clock), including the fin exchange, and clears the deadline on success. On
// success the Channel owns conn; on any failure conn has been closed and the
// error is returned. The client needs a trust setting (TrustStore,
// ExpectedServerFingerprint or InsecureSkipVerify) and reveals its identity
// only after the server has authenticated and been accepted.
//
// cfg is only read; it and conn must stay valid until the task ends. The
// caller must not use conn while the handshake runs.
rt::Task<qm::Result<std::unique_ptr<Channel>>> Client(std::shared_ptr<rt::Stream> conn, const Config* cfg);

// The responder; needs no trust setting, may refuse an authenticated client
// through cfg->Authorize.
rt::Task<qm::Result<std::unique_ptr<Channel>>> Server(std::shared_ptr<rt::Stream> conn, const Config* cfg);

// Internal steps, exposed for tests.

// A copy of cfg with MaxFrame, PadTo and HandshakeTimeout defaulted. Errors:
// "securechannel: Config.Identity is required",
// "securechannel: malformed local identity".
qm::Result<Config> withDefaults(const Config* cfg);

// The client's trust decision about an authenticated server identity.
qm::Error verifyServer(const Config& cfg, const rt::Stream& conn, const PublicIdentity& server);

// One handshake line through the buffered writer (written, then flushed: a
// single write on the stream) / from the buffered reader (capped at
// MaxHandshakeLine, decoded strictly). `mark` goes after the JSON object
// (extensionMark); `offered`, when given, receives the version a read line's
// mark carries (0 without one).
template <typename Msg>
rt::Task<qm::Error> writeJSONLine(rt::BufferedWriter& w, const Msg& m, std::string_view mark = {});
template <typename Msg>
rt::Task<qm::Error> readJSONLine(rt::BufferedReader& r, Msg& m, uint8_t* offered = nullptr);

// ---------------------------------------------------------------------------

template <typename Msg>
rt::Task<qm::Error> writeJSONLine(rt::BufferedWriter& w, const Msg& m, std::string_view mark) {
  qm::Result<std::string> line = encodeJSONLine(m);
  if (!line.ok()) co_return line.error();
  std::string& text = line.value();
  if (!mark.empty()) text.insert(text.size() - 1, mark);  // before the line feed
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  qm::Result<size_t> n = co_await w.Write(bytes);
  if (!n.ok()) co_return writingError(n.error());
  if (qm::Error e = co_await w.Flush()) co_return flushingError(e);
  co_return qm::Error();
}

template <typename Msg>
rt::Task<qm::Error> readJSONLine(rt::BufferedReader& r, Msg& m, uint8_t* offered) {
  LineReader lr(MaxHandshakeLine);
  while (lr.status() == LineReader::Status::More) {
    qm::Result<uint8_t> b = co_await r.ReadByte();
    if (!b.ok()) co_return readingError(b.error());
    lr.push(*b);
  }
  if (lr.status() == LineReader::Status::TooLong) co_return ErrHandshakeTooLarge();
  if (offered) *offered = extensionOffered(lr.line());
  co_return decodeJSONLine(lr.line(), m);
}

}  // namespace securechannel
