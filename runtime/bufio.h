// Buffered reader and writer over a Stream: 4096-byte buffers shared by the handshake and the channel.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "runtime/stream.h"
#include "runtime/task.h"

namespace rt {

// The buffer size of both: a handshake line (at most 4459 bytes) or a small
// frame then reaches the stream in one or two writes.
constexpr size_t kBufferSize = 4096;

// Reads through a buffer, so bytes read ahead stay available to whoever uses
// the reader next (the handshake hands its reader to the channel).
class BufferedReader {
 public:
  explicit BufferedReader(Stream& s, size_t size = kBufferSize) : s_(&s), buf_(size == 0 ? kBufferSize : size) {}

  // Returns buffered bytes if there are any; otherwise waits for one read of
  // the stream (straight into p when p is at least as large as the buffer).
  Task<qm::Result<size_t>> Read(std::span<uint8_t> p);

  // Awaitable byte read; completes without suspending while bytes are
  // buffered, so a byte-by-byte line reader costs no coroutine frame per byte.
  class ByteAwaiter {
   public:
    explicit ByteAwaiter(BufferedReader* r) : r_(r) {}
    bool await_ready() const noexcept { return r_->Buffered() > 0; }
    bool await_suspend(std::coroutine_handle<> h) {
      slow_.emplace(r_->ReadByteSlow());
      aw_.emplace(std::move(*slow_).operator co_await());
      return aw_->await_suspend(h);
    }
    qm::Result<uint8_t> await_resume() {
      if (aw_) return aw_->await_resume();
      return r_->buf_[r_->r_++];
    }

   private:
    BufferedReader* r_;
    std::optional<Task<qm::Result<uint8_t>>> slow_;
    std::optional<Task<qm::Result<uint8_t>>::Awaiter> aw_;
  };
  ByteAwaiter ReadByte() { return ByteAwaiter(this); }

  // Bytes read from the stream and not yet consumed.
  size_t Buffered() const { return w_ - r_; }

 private:
  Task<qm::Result<uint8_t>> ReadByteSlow();
  // One read of the stream into the (empty) buffer.
  Task<qm::Error> Fill();

  Stream* s_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
};

// Collects writes in a buffer and passes them on when it fills or on Flush.
// The first stream error sticks: every later Write and Flush returns it.
class BufferedWriter {
 public:
  explicit BufferedWriter(Stream& s, size_t size = kBufferSize) : s_(&s), buf_(size == 0 ? kBufferSize : size) {}

  // Buffers p, writing full buffers through; a write larger than the free
  // space goes straight to the stream when nothing is buffered. Returns
  // p.size() or the stream's error.
  Task<qm::Result<size_t>> Write(std::span<const uint8_t> p);
  // Writes out whatever is buffered.
  Task<qm::Error> Flush();

  size_t Buffered() const { return n_; }
  size_t Available() const { return buf_.size() - n_; }

 private:
  Stream* s_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  qm::Error err_;
};

}  // namespace rt
