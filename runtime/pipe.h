// In-memory stream pairs for tests and benchmarks, with deadlines and Close like a network stream.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "runtime/stream.h"

namespace rt {

struct PipeOptions {
  // false: synchronous, like a socket pair with no buffering at all: a Write
  // waits until the other end has read every byte. true: writes are queued
  // without limit and never wait (like the browser socket adapter).
  bool buffered = false;
  // RemoteAddr of both ends.
  std::string addr = "pipe";
};

class PipeEnd;

// Two connected ends: what one writes the other reads.
//
// Semantics: Read returns what is available (never more than one pending
// write's bytes), waiting while there is nothing. Close of an end makes its
// own pending and later operations fail with ErrClosedPipe, the other end's
// reads return ErrEOF once no data is left (the synchronous pipe drops data
// whose writer gave up) and its writes ErrClosedPipe. A deadline applies to
// reads and writes of its end; once passed they fail with ErrTimeout, even
// with data available; SetDeadline(Time{}) removes it.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> NewPipe(PipeOptions opts = {});

class PipeEnd final : public Stream {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side) : sh_(std::move(shared)), side_(side) {}
  ~PipeEnd() override;

  Task<qm::Result<size_t>> Read(std::span<uint8_t> p) override;
  Task<qm::Result<size_t>> Write(std::span<const uint8_t> p) override;
  qm::Error Close() override;
  qm::Error SetDeadline(Time t) override;
  std::string RemoteAddr() const override;

  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);

 private:
  std::shared_ptr<Shared> sh_;
  int side_;
};

}  // namespace rt
