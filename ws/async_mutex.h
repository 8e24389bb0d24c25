// A lock that coroutines wait for without blocking their thread, usable from
// several threads; it costs no allocation unless tasks actually queue.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <list>
#include <mutex>
#include <utility>

namespace ws {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock when it is free, at once and without suspending.
  bool try_lock() {
    std::lock_guard g(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes once the caller holds the lock; waiters are served in order.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          std::unique_lock g(m_);
          if (!locked_) {
            locked_ = true;
            g.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          waiters_.emplace_back(std::move(ex), std::move(handler));
        },
        token);
  }

  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::unique_lock g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    g.unlock();
    boost::asio::post(next.first, std::move(next.second));
  }

 private:
  std::mutex m_;
  bool locked_ = false;
  std::list<std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>> waiters_;
};

}  // namespace ws
