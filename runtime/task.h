// Task<T>: a lazily started C++20 coroutine that another task awaits or the scheduler runs detached.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

class Scheduler;
template <typename T>
class Task;

namespace detail {

// What every task promise shares: who resumes when it ends, and whether the
// scheduler owns the frame (a detached root started by Scheduler::Spawn).
//
// Stack depth: an awaited task is started by a plain call from the awaiting
// task's await_suspend. If it ends without ever suspending (the common case:
// a buffered read), final_suspend just marks it done and await_suspend lets
// the awaiting task continue, so a loop of such awaits never grows the
// native stack. Only a task that really suspended resumes its awaiter from
// final_suspend. This keeps the stack flat without relying on the compiler
// turning symmetric transfer into tail calls (unoptimised builds do not).
struct PromiseBase {
  std::coroutine_handle<> continuation;
  Scheduler* owner = nullptr;  // set for detached roots only
  bool startedInline = false;  // running inside the awaiter's await_suspend
  bool done = false;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      p.done = true;
      if (p.startedInline) return std::noop_coroutine();  // await_suspend continues the awaiter
      if (p.continuation) return p.continuation;          // resume the awaiter that suspended
      if (p.owner != nullptr) FinishDetached(p.owner, h);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  // Errors are values in this code base; an exception escaping a task is a
  // programming error, and there is nobody sensible to hand it to.
  void unhandled_exception() noexcept { std::terminate(); }

  // Defined in scheduler.cc: forgets and destroys a finished detached root.
  static void FinishDetached(Scheduler* owner, std::coroutine_handle<> h) noexcept;
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// A unit of cooperative work. Nothing runs until the task is awaited (it then
// runs on the awaiting task's turn and hands control back when it ends) or
// given to Scheduler::Spawn. Move-only; destroying a Task that never ran
// destroys its frame.
template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool Valid() const { return static_cast<bool>(h_); }

  // Gives up ownership of the frame (used by the scheduler for detached roots).
  Handle Release() { return std::exchange(h_, {}); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      auto& p = h.promise();
      p.continuation = awaiting;
      p.startedInline = true;
      h.resume();
      p.startedInline = false;
      // Done already: do not suspend at all. Otherwise the task waits
      // somewhere and resumes `awaiting` when it ends.
      return !p.done;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
    }
  };

  // Awaiting runs the task to completion and yields its value. A Task is
  // awaited at most once.
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  Handle h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace rt
