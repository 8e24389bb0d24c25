// The cooperative scheduler, the wait machinery every primitive shares, sleeping and "first of".
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace rt {

// ---------------------------------------------------------------------------
// Wait machinery.
//
// A suspended task waits on one operation (co_await op) or on two (FirstOf).
// Each operation is a WaitNode linked into the wait list of its primitive
// (or the scheduler's timer table). A primitive that can complete a waiter
// first calls Claim(): the first branch of a group to be claimed wins and
// schedules the task; later claims of the same group fail, so the primitive
// passes its item, lock or wake-up to the next waiter instead of losing it.
// Primitives hand results over only after a successful Claim.

struct WaitGroup {
  std::coroutine_handle<> handle;
  Scheduler* sched = nullptr;
  int winner = -1;  // index of the branch that completed, -1 while waiting
};

class WaitList;

class WaitNode {
 public:
  WaitNode() = default;
  // Operations are moved only before they are armed; a move never carries links.
  WaitNode(WaitNode&&) noexcept {}
  WaitNode& operator=(WaitNode&&) = delete;
  WaitNode(const WaitNode&) = delete;
  ~WaitNode() { Unlink(); }

  // Makes this branch the winner of its group and schedules the waiting task.
  // False when another branch of the group already won.
  bool Claim() noexcept;
  bool Linked() const { return list_ != nullptr; }
  void Attach(WaitGroup* g, int index) {
    group_ = g;
    index_ = index;
  }
  void Unlink() noexcept;

 private:
  friend class WaitList;
  WaitGroup* group_ = nullptr;
  int index_ = 0;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  WaitList* list_ = nullptr;
};

// FIFO of waiting operations, intrusive so waiting allocates nothing.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters that outlive the primitive (frames destroyed late at teardown)
  // are detached, so their own unlinking later touches nothing.
  ~WaitList();

  bool Empty() const { return head_ == nullptr; }
  void PushBack(WaitNode* n);
  void Remove(WaitNode* n);
  WaitNode* PopFront();
  // Pops waiters until one accepts a Claim; returns it, or nullptr.
  WaitNode* ClaimFirst();
  // Claims (wakes) every waiter.
  void ClaimAll();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The operation protocol, implemented by every waitable operation Op:
//   bool TryComplete();            complete at once if possible (no waiting)
//   void Arm(WaitGroup*, int);     start waiting
//   void Disarm();                 stop waiting (harmless when already claimed)
//   R Take();                      the result, after completion
// Operations are values: build one (gate.Wait(), q.Pop(), Sleep(d)) and
// co_await it, or pass two of them to FirstOf.
template <typename Op>
struct Await {
  Op op;
  WaitGroup group;

  // A frame destroyed after its wait completed but before it resumed (a
  // cancelled task) must not stay queued to run.
  ~Await();
  bool await_ready() { return op.TryComplete(); }
  void await_suspend(std::coroutine_handle<> h);
  decltype(auto) await_resume() {
    group.handle = {};
    op.Disarm();
    return op.Take();
  }
};

// Base of the operations: makes `co_await op` work.
template <typename Derived>
class Op : public WaitNode {
 public:
  Await<Derived> operator co_await() && { return Await<Derived>{std::move(static_cast<Derived&>(*this)), {}}; }

 protected:
  void Arm(WaitGroup* g, int index, WaitList& list) {
    Attach(g, index);
    list.PushBack(this);
  }
};

// ---------------------------------------------------------------------------
// Timers.

class SleepOp;

// ---------------------------------------------------------------------------
// The scheduler.

// Runs tasks on the calling thread, one at a time; a task runs until it waits.
// There is no thread and no I/O of its own: the embedder calls RunReady after
// every entry from outside (a page call, a socket callback, a host timer), and
// RunReady returns when every task waits again, so the effects of a call are
// complete when the call returns. One scheduler is "current" while it runs;
// waiting operations find their scheduler that way.
class Scheduler {
 public:
  using TaskId = const void*;

  explicit Scheduler(Clock& clock = SystemClock()) : clock_(&clock) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Destroys the frames of unfinished spawned tasks (their waits unlink).
  ~Scheduler();

  // The scheduler whose RunReady is on the stack, or nullptr.
  static Scheduler* Current();

  Clock& clock() const { return *clock_; }
  Time Now() const { return clock_->Now(); }

  // Starts a detached task: it runs from the next RunReady; the scheduler owns
  // its frame until it ends.
  TaskId Spawn(Task<void> task);
  // Destroys an unfinished spawned task where it waits (its waits are
  // withdrawn). Unknown or finished ids are ignored.
  void Cancel(TaskId id);
  // Number of spawned tasks that have not ended.
  size_t LiveTasks() const { return roots_.size(); }

  // Fires due timers and runs ready tasks until every task waits. Calls made
  // from inside a running task (re-entrance from a callback) return at once;
  // the outer run picks up what they scheduled.
  void RunReady();

  // The earliest pending timer deadline, or the zero Time when none.
  Time NextDeadline() const;

  // Called at the end of every outermost RunReady with NextDeadline(): the
  // browser embedder keeps one host timer (emscripten_set_timeout) armed for
  // that instant, or none for the zero Time, and calls RunReady when it fires.
  void OnNextDeadline(std::function<void(Time)> hook) { deadlineHook_ = std::move(hook); }

  // Drivers for tests, benchmarks and native programs. They wait through the
  // clock (the virtual clock jumps, the real one sleeps).
  //
  // Runs until `d` from now has passed, firing timers in deadline order.
  void RunFor(Duration d);
  // Runs `task` to completion; nullopt (false) if every task waits with no
  // timer left to wake anything (a deadlock), in which case the task is
  // cancelled.
  template <typename T>
  std::optional<T> BlockOn(Task<T> task);
  bool BlockOn(Task<void> task);

  // For primitives: queue a suspended task to resume in this run.
  void Schedule(std::coroutine_handle<> h) { ready_.push_back(h); }
  // Withdraws a queued resumption (its frame is being destroyed).
  void Unschedule(std::coroutine_handle<> h);

 private:
  friend class SleepOp;
  friend struct detail::PromiseBase;
  using TimerTable = std::multimap<Time, SleepOp*>;

  TimerTable::iterator AddTimer(Time t, SleepOp* op) { return timers_.emplace(t, op); }
  void RemoveTimer(TimerTable::iterator it) { timers_.erase(it); }
  void FireDueTimers();
  void Forget(std::coroutine_handle<> h);
  // Runs until *done or a deadlock; true when done.
  bool Drive(const bool& done, TaskId id);

  Clock* clock_;
  std::deque<std::coroutine_handle<>> ready_;
  TimerTable timers_;
  std::unordered_set<const void*> roots_;
  std::function<void(Time)> deadlineHook_;
  bool running_ = false;
};

// ---------------------------------------------------------------------------
// Sleeping.

// Completes at (or after) an instant on the current scheduler's clock.
class SleepOp : public Op<SleepOp> {
 public:
  explicit SleepOp(Time at) : at_(at), relative_(false) {}
  explicit SleepOp(Duration d) : d_(d), relative_(true) {}
  SleepOp(SleepOp&& o) noexcept : Op<SleepOp>(std::move(o)), at_(o.at_), d_(o.d_), relative_(o.relative_) {}
  ~SleepOp() { Disarm(); }

  bool TryComplete();
  void Arm(WaitGroup* g, int index);
  void Disarm();
  void Take() {}

 private:
  friend class Scheduler;
  Time at_{};
  Duration d_{};
  bool relative_;
  Scheduler* sched_ = nullptr;
  std::optional<Scheduler::TimerTable::iterator> slot_;
};

// Waits `d` (measured from the moment of waiting); zero or less completes at once.
inline SleepOp Sleep(Duration d) { return SleepOp(d); }
// Waits until `t`; a past instant completes at once.
inline SleepOp SleepUntil(Time t) { return SleepOp(t); }

// Lets every other ready task run once before continuing.
struct Yield {
  Scheduler* sched = nullptr;
  std::coroutine_handle<> handle;
  ~Yield() {
    if (handle) sched->Unschedule(handle);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() noexcept { handle = {}; }
};

// ---------------------------------------------------------------------------
// First of two waits.

namespace detail {
template <typename T>
using ValueOr = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename Op>
using OpResult = ValueOr<decltype(std::declval<Op&>().Take())>;

template <typename Op>
OpResult<Op> TakeValue(Op& op) {
  if constexpr (std::is_void_v<decltype(op.Take())>) {
    op.Take();
    return {};
  } else {
    return op.Take();
  }
}
}  // namespace detail

// Waits for whichever of two operations completes first and withdraws the
// other, which consumes nothing (a losing Pop takes no item, a losing Lock
// holds no lock). When both could complete at once, `a` wins. The result's
// index() tells which one completed; a void result is std::monostate.
template <typename A, typename B>
struct FirstOfAwait {
  using Result = std::variant<detail::OpResult<A>, detail::OpResult<B>>;
  A a;
  B b;
  WaitGroup group;

  bool await_ready() {
    if (a.TryComplete()) {
      group.winner = 0;
      return true;
    }
    if (b.TryComplete()) {
      group.winner = 1;
      return true;
    }
    return false;
  }
  ~FirstOfAwait() {
    if (group.handle && group.winner >= 0) group.sched->Unschedule(group.handle);
  }
  void await_suspend(std::coroutine_handle<> h);
  Result await_resume() {
    group.handle = {};
    a.Disarm();
    b.Disarm();
    if (group.winner == 0) return Result(std::in_place_index<0>, detail::TakeValue(a));
    return Result(std::in_place_index<1>, detail::TakeValue(b));
  }
};

template <typename A, typename B>
FirstOfAwait<A, B> FirstOf(A a, B b) {
  return FirstOfAwait<A, B>{std::move(a), std::move(b), {}};
}

// ---------------------------------------------------------------------------
// Template and inline definitions.

namespace detail {
[[noreturn]] void NoCurrentScheduler();

template <typename T>
Task<void> CaptureInto(Task<T> task, std::optional<T>* out, bool* done) {
  out->emplace(co_await std::move(task));
  *done = true;
}
Task<void> CaptureVoid(Task<void> task, bool* done);
}  // namespace detail

template <typename Op>
Await<Op>::~Await() {
  if (group.handle && group.winner >= 0) group.sched->Unschedule(group.handle);
}

template <typename Op>
void Await<Op>::await_suspend(std::coroutine_handle<> h) {
  group.handle = h;
  group.sched = Scheduler::Current();
  if (group.sched == nullptr) detail::NoCurrentScheduler();
  op.Arm(&group, 0);
}

template <typename A, typename B>
void FirstOfAwait<A, B>::await_suspend(std::coroutine_handle<> h) {
  group.handle = h;
  group.sched = Scheduler::Current();
  if (group.sched == nullptr) detail::NoCurrentScheduler();
  a.Arm(&group, 0);
  b.Arm(&group, 1);
}

template <typename T>
std::optional<T> Scheduler::BlockOn(Task<T> task) {
  std::optional<T> out;
  bool done = false;
  TaskId id = Spawn(detail::CaptureInto(std::move(task), &out, &done));
  if (!Drive(done, id)) return std::nullopt;
  return out;
}

}  // namespace rt
