// The standard-input reader thread: lines, pastes, over-long lines and the end of input.
#include "chat/input.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace chat {

namespace {

// Lines of one paste reach the terminal's line discipline together; a person
// typing never starts the next line this soon.
constexpr int kPasteGapMs = 25;
constexpr int kStopCheckMs = 200;

}  // namespace

InputReader::InputReader(int fd, bool terminal, std::function<void(std::function<void()>)> post,
                         InputEvents events)
    : fd_(fd), terminal_(terminal), post_(std::move(post)), ev_(std::move(events)) {
  thread_ = std::thread([this] { run(); });
}

InputReader::~InputReader() { Stop(); }

void InputReader::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void InputReader::run() {
  std::string line;         // the line being read
  size_t lineBytes = 0;     // its length, also past qm::kMaxMessageBytes
  std::string message;      // lines of the current paste
  bool haveMessage = false;
  char buf[4096];

  auto flush = [&] {
    if (!haveMessage) return;
    haveMessage = false;
    post_([this, m = std::move(message)]() mutable { ev_.message(std::move(m)); });
    message.clear();
  };
  auto lineDone = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineBytes > qm::kMaxMessageBytes) {
      flush();
      post_([this, n = lineBytes] { ev_.tooLong(n); });
    } else if (terminal_) {
      if (haveMessage && message.size() + 1 + line.size() > qm::kMaxMessageBytes) flush();
      if (haveMessage) message += '\n';
      message += line;
      haveMessage = true;
    } else {
      message = std::move(line);
      haveMessage = true;
      flush();
    }
    line.clear();
    lineBytes = 0;
  };

  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // While a paste may still be arriving, wait only briefly for its next line.
    int wait = haveMessage ? kPasteGapMs : kStopCheckMs;
    int r = ::poll(&p, 1, wait);
    if (stop_) return;
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (haveMessage) flush();
      continue;
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lineDone();
        continue;
      }
      ++lineBytes;
      if (lineBytes <= qm::kMaxMessageBytes + 1) line += buf[i];
    }
  }
  // The end: a last line without a line feed still counts.
  if (lineBytes > 0 || !line.empty()) lineDone();
  flush();
  if (!stop_) post_([this] { ev_.end(); });
}

}  // namespace chat
