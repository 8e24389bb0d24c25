// wsConn: one browser WebSocket presented as a byte stream, plus the relay's control messages beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "runtime/clock.h"
#include "runtime/stream.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace core {

// The two operations the adapter performs on its browser socket. The browser
// implementation sits on a real WebSocket; tests substitute a recorder.
class BrowserSocket {
 public:
  virtual ~BrowserSocket() = default;
  // One binary message of exactly these bytes.
  virtual void Send(std::span<const uint8_t> p) = 0;
  virtual void Close() = 0;
};

// Texts of the adapter's own failures.
inline constexpr std::string_view kWebSocketErrorText = "websocket error";
inline constexpr std::string_view kOpenTimeoutText = "timed out connecting to relay";
inline constexpr std::string_view kControlTimeoutText = "timed out waiting for relay control message";
// The text form of every wsConn's peer address.
inline constexpr std::string_view kDummyAddr = "browser";

// Binary messages are appended to a buffer that reads drain, so message
// boundaries disappear; text messages are the relay's control messages and go
// to a queue of their own (4 pending at most, further ones dropped).
//
// All state is touched only between waits on the page's single thread, so a
// section that does not wait cannot be interleaved with another: none of the
// adapter's sections waits, and no lock is needed to keep them whole.
class wsConn final : public rt::Stream {
 public:
  explicit wsConn(std::unique_ptr<BrowserSocket> ws);
  ~wsConn() override = default;
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // The browser's four callbacks. None of them waits.
  void onOpen();
  void onText(std::string text);
  void onBinary(std::vector<uint8_t> bytes);
  void onClose();
  void onError();

  // Waits until the socket opened or failed, or `limit` passed
  // ("timed out connecting to relay").
  rt::Task<qm::Error> waitOpen(rt::Duration limit);
  // The next control message, or the recorded failure when the socket
  // failed, or "timed out waiting for relay control message".
  rt::Task<qm::Result<std::string>> control(rt::Duration limit);

  // Stream contract. Buffered bytes are always returned before a deadline,
  // a close or a failure is looked at.
  rt::Task<qm::Result<size_t>> Read(std::span<uint8_t> p) override;
  // One Write is one binary message; never waits, keeps no copy.
  rt::Task<qm::Result<size_t>> Write(std::span<const uint8_t> p) override;
  // Closes the browser socket once; records no error.
  qm::Error Close() override;
  // Reads only: the browser's sends never wait.
  qm::Error SetDeadline(rt::Time t) override { return SetReadDeadline(t); }
  qm::Error SetReadDeadline(rt::Time t);
  std::string RemoteAddr() const override { return std::string(kDummyAddr); }

  bool closed() const { return closed_; }

 private:
  void push(std::vector<uint8_t> bytes);
  void fail(const qm::Error& err);
  void signal() { notify_.Raise(); }
  qm::Error readErr() const;
  size_t buffered() const { return buf_.size() - bufStart_; }

  std::unique_ptr<BrowserSocket> ws_;
  // Unread stream bytes are buf_[bufStart_:]; the consumed front is dropped
  // once it is at least half of the buffer.
  std::vector<uint8_t> buf_;
  size_t bufStart_ = 0;
  bool closed_ = false;
  qm::Error err_;  // the first failure; never replaced
  rt::Signal notify_;
  // An empty entry means that the socket failed.
  rt::Queue<std::optional<std::string>> ctrl_{4};
  rt::Gate ready_;  // opened once, by the open event or the first failure
  rt::Time rDeadline_{};
};

}  // namespace core
