// The pause an accept loop takes after failing to accept (descriptors or
// memory short for a moment), shared by the public and the metrics listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace relay {

// 5 ms after the first failure, doubling up to a second while they go on:
// the listener is kept, and a run of failures does not spin the I/O thread.
// Reset after each accepted connection.
class AcceptBackoff {
 public:
  boost::asio::awaitable<void> Wait(boost::asio::any_io_executor exec) {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    boost::asio::steady_timer timer(exec, delay_);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_{0};
};

}  // namespace relay
