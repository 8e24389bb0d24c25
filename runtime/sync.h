// Waitable primitives for cooperative tasks: gates, one-slot signals, broadcast conditions, mutexes, bounded queues.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "runtime/scheduler.h"

namespace rt {

// A one-shot gate: shut at first, opened once, never shut again. Waiting on
// an open gate completes at once. (The socket adapter's "ready".)
class Gate {
 public:
  class WaitOp : public Op<WaitOp> {
   public:
    explicit WaitOp(Gate* g) : g_(g) {}
    bool TryComplete() { return g_->open_; }
    void Arm(WaitGroup* grp, int i) { Op::Arm(grp, i, g_->waiters_); }
    void Disarm() { Unlink(); }
    void Take() {}

   private:
    Gate* g_;
  };

  // Opens the gate and wakes every waiter. Opening again does nothing.
  void Open() {
    if (open_) return;
    open_ = true;
    waiters_.ClaimAll();
  }
  bool IsOpen() const { return open_; }
  WaitOp Wait() { return WaitOp(this); }

 private:
  bool open_ = false;
  WaitList waiters_;
};

// A wake-up signal with one slot. Raise never waits: it wakes one waiter, or
// leaves the slot full for the next Wait; raising while the slot is already
// full is dropped. (The socket adapter's "notify".)
class Signal {
 public:
  class WaitOp : public Op<WaitOp> {
   public:
    explicit WaitOp(Signal* s) : s_(s) {}
    bool TryComplete() { return std::exchange(s_->pending_, false); }
    void Arm(WaitGroup* grp, int i) { Op::Arm(grp, i, s_->waiters_); }
    void Disarm() { Unlink(); }
    void Take() {}

   private:
    Signal* s_;
  };

  void Raise() {
    if (waiters_.ClaimFirst() == nullptr) pending_ = true;
  }
  bool Pending() const { return pending_; }
  WaitOp Wait() { return WaitOp(this); }

 private:
  bool pending_ = false;
  WaitList waiters_;
};

// A broadcast condition: NotifyAll wakes every task waiting at that moment
// and remembers nothing. Waiters re-check their own condition after waking.
class Cond {
 public:
  class WaitOp : public Op<WaitOp> {
   public:
    explicit WaitOp(Cond* c) : c_(c) {}
    bool TryComplete() { return false; }
    void Arm(WaitGroup* grp, int i) { Op::Arm(grp, i, c_->waiters_); }
    void Disarm() { Unlink(); }
    void Take() {}

   private:
    Cond* c_;
  };

  void NotifyAll() { waiters_.ClaimAll(); }
  WaitOp Wait() { return WaitOp(this); }

 private:
  WaitList waiters_;
};

class Mutex;

// Holds a Mutex and unlocks it when destroyed (or on Unlock()).
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(Mutex* m) : m_(m) {}
  LockGuard(LockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { Unlock(); }
  void Unlock();

 private:
  Mutex* m_ = nullptr;
};

// An asynchronous mutual-exclusion lock, handed over in FIFO order: Unlock
// passes the lock straight to the longest waiter, so no task can overtake a
// waiter. Held across waits (that is the point: the channel's sendMu covers
// a whole frame write).
class Mutex {
 public:
  class LockOp : public Op<LockOp> {
   public:
    explicit LockOp(Mutex* m) : m_(m) {}
    bool TryComplete() { return m_->TryLock(); }
    void Arm(WaitGroup* grp, int i) { Op::Arm(grp, i, m_->waiters_); }
    void Disarm() { Unlink(); }
    void Take() {}

   protected:
    Mutex* m_;
  };
  // Like LockOp, but completes with a LockGuard.
  class ScopedOp : public Op<ScopedOp> {
   public:
    explicit ScopedOp(Mutex* m) : m_(m) {}
    bool TryComplete() { return m_->TryLock(); }
    void Arm(WaitGroup* grp, int i) { Op::Arm(grp, i, m_->waiters_); }
    void Disarm() { Unlink(); }
    LockGuard Take() { return LockGuard(m_); }

   private:
    Mutex* m_;
  };

  bool TryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // co_await mu.Lock(); ... mu.Unlock();
  LockOp Lock() { return LockOp(this); }
  // auto guard = co_await mu.Scoped();
  ScopedOp Scoped() { return ScopedOp(this); }
  void Unlock() {
    // The lock stays taken when a waiter accepts it.
    if (waiters_.ClaimFirst() == nullptr) locked_ = false;
  }
  bool Locked() const { return locked_; }

 private:
  bool locked_ = false;
  WaitList waiters_;
};

inline void LockGuard::Unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->Unlock();
}
inline LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

// A bounded FIFO queue between tasks. TryPush never waits and drops the item
// when the queue is full (the socket adapter's control queue); Push waits for
// room; Pop waits for an item. Items go straight to a waiting Pop when there
// is one. Capacity is at least 1.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  class PopOp : public Op<PopOp> {
   public:
    explicit PopOp(Queue* q) : q_(q) {}
    PopOp(PopOp&& o) noexcept : Op<PopOp>(std::move(o)), q_(o.q_), out_(std::move(o.out_)) {}
    bool TryComplete() {
      std::optional<T> v = q_->TryPop();
      if (!v) return false;
      out_ = std::move(v);
      return true;
    }
    void Arm(WaitGroup* grp, int i) { Op<PopOp>::Arm(grp, i, q_->poppers_); }
    void Disarm() { this->Unlink(); }
    T Take() { return std::move(*out_); }

   private:
    friend class Queue;
    Queue* q_;
    std::optional<T> out_;
  };

  class PushOp : public Op<PushOp> {
   public:
    PushOp(Queue* q, T v) : q_(q), item_(std::move(v)) {}
    PushOp(PushOp&& o) noexcept : Op<PushOp>(std::move(o)), q_(o.q_), item_(std::move(o.item_)) {}
    bool TryComplete() {
      if (!item_) return true;
      if (!q_->Offer(*item_)) return false;
      item_.reset();
      return true;
    }
    void Arm(WaitGroup* grp, int i) { Op<PushOp>::Arm(grp, i, q_->pushers_); }
    void Disarm() { this->Unlink(); }
    void Take() {}

   private:
    friend class Queue;
    Queue* q_;
    std::optional<T> item_;
  };

  // Adds without waiting; false (and the item is dropped) when full.
  bool TryPush(T v) { return Offer(v); }
  PushOp Push(T v) { return PushOp(this, std::move(v)); }
  PopOp Pop() { return PopOp(this); }

  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    // Room appeared: admit the longest waiting pusher.
    if (WaitNode* n = pushers_.ClaimFirst()) {
      auto* p = static_cast<PushOp*>(n);
      items_.push_back(std::move(*p->item_));
      p->item_.reset();
    }
    return v;
  }

  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return cap_; }

 private:
  // Hands v to a waiting Pop or appends it; false when full (v untouched).
  bool Offer(T& v) {
    if (WaitNode* n = poppers_.ClaimFirst()) {
      static_cast<PopOp*>(n)->out_.emplace(std::move(v));
      return true;
    }
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    return true;
  }

  size_t cap_;
  std::deque<T> items_;
  WaitList poppers_;
  WaitList pushers_;
};

}  // namespace rt
