// Buffered reader and writer.
#include "runtime/bufio.h"

#include <algorithm>
#include <cstring>

namespace rt {

// Puts a buffer between callers and a stream in each direction. Reads consume the bytes from r_ up
// to w_, and Fill replaces them with one stream read; it resets both positions, so it may run only
// when nothing is buffered. Writes gather in the first n_ bytes until the buffer fills or Flush
// passes them on.
Task<qm::Error> BufferedReader::Fill() {
  r_ = w_ = 0;
  qm::Result<size_t> n = co_await s_->Read(std::span<uint8_t>(buf_));
  if (!n.ok()) co_return n.error();
  w_ = std::min(*n, buf_.size());
  co_return qm::Error();
}

Task<qm::Result<size_t>> BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (Buffered() == 0) {
    if (p.size() >= buf_.size()) {
      // Large read, empty buffer: skip the copy.
      co_return co_await s_->Read(p);
    }
    qm::Error e = co_await Fill();
    if (e) co_return e;
  }
  size_t n = std::min(p.size(), Buffered());
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  co_return n;
}

Task<qm::Result<uint8_t>> BufferedReader::ReadByteSlow() {
  // Loops because a stream read may succeed with zero bytes.
  while (Buffered() == 0) {
    qm::Error e = co_await Fill();
    if (e) co_return e;
  }
  co_return buf_[r_++];
}

Task<qm::Error> BufferedWriter::Flush() {
  if (err_) co_return err_;
  if (n_ == 0) co_return qm::Error();
  qm::Result<size_t> w = co_await s_->Write(std::span<const uint8_t>(buf_.data(), n_));
  if (!w.ok()) {
    err_ = w.error();
    co_return err_;
  }
  n_ = 0;
  co_return qm::Error();
}

Task<qm::Result<size_t>> BufferedWriter::Write(std::span<const uint8_t> p) {
  size_t total = p.size();
  while (p.size() > Available()) {
    if (err_) co_return err_;
    if (n_ == 0) {
      // Nothing buffered: write the large piece straight through.
      qm::Result<size_t> w = co_await s_->Write(p);
      if (!w.ok()) {
        err_ = w.error();
        co_return err_;
      }
      // Leaves p empty, so the copy after the loop adds nothing.
      p = p.subspan(p.size());
      break;
    }
    // With 4000 of 4096 bytes used, a 200-byte write copies 96, flushes, and then buffers the
    // other 104.
    size_t k = Available();
    std::memcpy(buf_.data() + n_, p.data(), k);
    n_ += k;
    p = p.subspan(k);
    qm::Error e = co_await Flush();
    if (e) co_return e;
  }
  if (err_) co_return err_;
  if (!p.empty()) std::memcpy(buf_.data() + n_, p.data(), p.size());
  n_ += p.size();
  co_return total;
}

}  // namespace rt
