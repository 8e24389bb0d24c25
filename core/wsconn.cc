// wsConn: the stream over a browser WebSocket, its failure recording and the join's two waits.
#include "core/wsconn.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "runtime/scheduler.h"

namespace core {

wsConn::wsConn(std::unique_ptr<BrowserSocket> ws) : ws_(std::move(ws)) {}

void wsConn::onOpen() { ready_.Open(); }

// The text is wrapped in an engaged optional, so even an empty message stays distinct from the
// empty entry that fail() queues.
void wsConn::onText(std::string text) { ctrl_.TryPush(std::optional<std::string>(std::move(text))); }

void wsConn::onBinary(std::vector<uint8_t> bytes) { push(std::move(bytes)); }

void wsConn::onClose() { fail(rt::ErrEOF()); }

void wsConn::onError() { fail(qm::Error::New(std::string(kWebSocketErrorText), qm::ErrorKind::kTransport)); }

void wsConn::push(std::vector<uint8_t> bytes) {
  // Compacting only at half or more means an erase moves no more bytes than reads have consumed:
  // with 10 bytes held, a start of 4 leaves the buffer alone, while 5 drops the front and moves
  // the other 5.
  if (bufStart_ > 0 && bufStart_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(bufStart_));
    bufStart_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  signal();
}

void wsConn::fail(const qm::Error& err) {
  // An error event is usually followed by a close event; keeping the first error stops the later
  // EOF from hiding it.
  if (!err_) err_ = err;
  closed_ = true;
  // Wake every kind of waiter: a reader, waitOpen and control.
  signal();
  ready_.Open();
  ctrl_.TryPush(std::nullopt);
}

// After a local Close() no error is recorded, so readers get the end of stream.
qm::Error wsConn::readErr() const { return err_ ? err_ : rt::ErrEOF(); }

rt::Task<qm::Error> wsConn::waitOpen(rt::Duration limit) {
  auto won = co_await rt::FirstOf(ready_.Wait(), rt::Sleep(limit));
  // The gate also opens on failure, so success here means only that the wait ended; a failure
  // surfaces through control(), Read() or Write().
  if (won.index() == 0) co_return qm::Error();
  co_return qm::Error::New(std::string(kOpenTimeoutText), qm::ErrorKind::kTimeout);
}

rt::Task<qm::Result<std::string>> wsConn::control(rt::Duration limit) {
  auto won = co_await rt::FirstOf(ctrl_.Pop(), rt::Sleep(limit));
  if (won.index() == 1) co_return qm::Error::New(std::string(kControlTimeoutText), qm::ErrorKind::kTimeout);
  std::optional<std::string>& entry = std::get<0>(won);
  if (!entry) co_return readErr();
  co_return std::move(*entry);
}

rt::Task<qm::Result<size_t>> wsConn::Read(std::span<uint8_t> p) {
  // Without this, an empty span would wait for data it cannot take.
  if (p.empty()) co_return size_t{0};
  for (;;) {
    if (buffered() > 0) {
      size_t n = std::min(buffered(), p.size());
      std::memcpy(p.data(), buf_.data() + bufStart_, n);
      bufStart_ += n;
      if (bufStart_ == buf_.size()) {
        buf_.clear();
        bufStart_ = 0;
      }
      co_return n;
    }
    if (closed_) co_return readErr();
    // Read afresh on each pass: if a 1 s deadline moves to 5 s mid-wait, the signal restarts the
    // loop and the sleep becomes 5 s.
    rt::Time deadline = rDeadline_;
    if (rt::IsZero(deadline)) {
      co_await notify_.Wait();
      continue;
    }
    rt::Duration left = deadline - rt::Scheduler::Current()->Now();
    if (left <= rt::Duration::zero()) co_return rt::ErrTimeout();
    // A wake-up and the timer at once: look again first, so bytes that
    // arrived in time are not reported as a timeout.
    auto won = co_await rt::FirstOf(notify_.Wait(), rt::Sleep(left));
    if (won.index() == 1) co_return rt::ErrTimeout();
  }
}

rt::Task<qm::Result<size_t>> wsConn::Write(std::span<const uint8_t> p) {
  if (closed_) co_return rt::ErrClosedPipe();
  ws_->Send(p);
  co_return p.size();
}

qm::Error wsConn::Close() {
  if (!closed_) {
    closed_ = true;
    ws_->Close();
  }
  // Wakes a waiting reader so that it sees closed_.
  signal();
  return qm::Error();
}

qm::Error wsConn::SetReadDeadline(rt::Time t) {
  rDeadline_ = t;
  // A waiting reader re-evaluates the new deadline at once.
  signal();
  return qm::Error();
}

}  // namespace core
