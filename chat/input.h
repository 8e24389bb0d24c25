// Standard input as messages: a reader thread that hands whole messages to the event loop.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "common/limits.h"

namespace chat {

struct InputEvents {
  // A message: one line, or on a terminal the lines that arrived together (a
  // paste), joined with line feeds. Trailing "\r" and the line feed are gone.
  std::function<void(std::string)> message;
  // A line longer than qm::kMaxMessageBytes (input beyond it is counted, not kept): dropped, its size reported.
  std::function<void(size_t bytes)> tooLong;
  // End of input (Ctrl-D on a terminal) or a read error.
  std::function<void()> end;
};

// Reads fd on a thread of its own (a terminal, a pipe or a plain file alike)
// and calls the events through post, which must hand them to the loop's
// thread. Lines that arrive within a few milliseconds of each other on a
// terminal form one message (a paste); elsewhere each line is a message.
class InputReader {
 public:
  InputReader(int fd, bool terminal, std::function<void(std::function<void()>)> post, InputEvents events);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  // Stops the thread (it notices within a fraction of a second) and joins it.
  void Stop();

 private:
  void run();

  int fd_;
  bool terminal_;
  std::function<void(std::function<void()>)> post_;
  InputEvents ev_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace chat
