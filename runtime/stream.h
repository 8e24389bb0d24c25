// The byte-stream contract the secure channel runs over, and the stream errors every implementation shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace rt {

// Shared error values. They are singletons so callers can test them with
// Error::Is wherever they were wrapped.
//
// The stream ended cleanly: "EOF".
const qm::Error& ErrEOF();
// The stream ended inside a unit the reader needed whole: "unexpected EOF".
const qm::Error& ErrUnexpectedEOF();
// Use of a stream after it was closed: "io: read/write on closed pipe".
const qm::Error& ErrClosedPipe();
// A deadline passed: "i/o timeout".
const qm::Error& ErrTimeout();

// An ordered, reliable byte stream. Read and Write may wait and are
// awaitable; Close and SetDeadline never need to wait in a cooperative
// runtime (they only change state and wake waiters), so they are plain calls,
// which lets the channel close its stream from inside any failure path.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into the start of p, waiting while nothing is
  // available, and returns the count; or an error (ErrEOF at the clean end,
  // ErrTimeout after the deadline, ErrClosedPipe after a local Close). An
  // empty p returns 0 at once.
  virtual Task<qm::Result<size_t>> Read(std::span<uint8_t> p) = 0;
  // Writes all of p and returns p.size(), or an error. The caller keeps p
  // alive until the task ends.
  virtual Task<qm::Result<size_t>> Write(std::span<const uint8_t> p) = 0;
  // Ends the stream; blocked and later Reads and Writes fail. Idempotent.
  virtual qm::Error Close() = 0;
  // After `t`, blocked and later Reads and Writes fail with ErrTimeout; the
  // zero Time removes the deadline. Implementations may time out reads only
  // (the browser socket's writes never wait).
  virtual qm::Error SetDeadline(Time t) = 0;
  // The peer's address as text.
  virtual std::string RemoteAddr() const = 0;
};

// Reads exactly p.size() bytes through r (anything with the Read above):
// ErrEOF when the stream ends before the first byte, ErrUnexpectedEOF when it
// ends part-way; other errors as Read reports them.
template <typename Reader>
Task<qm::Error> ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    qm::Result<size_t> n = co_await r.Read(p.subspan(got));
    if (!n.ok()) {
      qm::Error e = n.error();
      if (got > 0 && e.Is(ErrEOF())) co_return ErrUnexpectedEOF();
      co_return e;
    }
    got += *n;
  }
  co_return qm::Error();
}

}  // namespace rt
