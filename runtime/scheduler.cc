// The scheduler's run loop, timers, detached tasks and the shared wait lists.
#include "runtime/scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace rt {

namespace {
// Runs coroutines from a ready queue, with timers and wait lists deciding when a waiting one is
// queued again. A wait that ends claims its WaitGroup, which schedules the group's coroutine, and
// RunReady resumes it. This pointer names the scheduler at work on the thread; code that sets it
// puts the previous value back. Spawned frames belong to roots_ until they finish, are cancelled
// or the scheduler is destroyed.
thread_local Scheduler* current = nullptr;
}

// ---- wait lists ----------------------------------------------------------

bool WaitNode::Claim() noexcept {
  // When several waits share a group, the first claim records its index as winner and later ones
  // return false, so the coroutine is scheduled once.
  if (group_ == nullptr || group_->winner >= 0) return false;
  group_->winner = index_;
  group_->sched->Schedule(group_->handle);
  return true;
}

void WaitNode::Unlink() noexcept {
  if (list_ != nullptr) list_->Remove(this);
}

// Unlinking the remaining nodes clears their list_, so a later Unlink does not reach into the
// destroyed list.
WaitList::~WaitList() {
  while (PopFront() != nullptr) {
  }
}

void WaitList::PushBack(WaitNode* n) {
  n->list_ = this;
  n->prev_ = tail_;
  n->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = n;
  } else {
    head_ = n;
  }
  tail_ = n;
}

void WaitList::Remove(WaitNode* n) {
  if (n->list_ != this) return;
  if (n->prev_ != nullptr) {
    n->prev_->next_ = n->next_;
  } else {
    head_ = n->next_;
  }
  if (n->next_ != nullptr) {
    n->next_->prev_ = n->prev_;
  } else {
    tail_ = n->prev_;
  }
  n->prev_ = n->next_ = nullptr;
  n->list_ = nullptr;
}

WaitNode* WaitList::PopFront() {
  WaitNode* n = head_;
  if (n != nullptr) Remove(n);
  return n;
}

WaitNode* WaitList::ClaimFirst() {
  // Nodes whose group was already won are skipped, so the wake-up goes to a waiter that can still
  // use it.
  while (WaitNode* n = PopFront()) {
    if (n->Claim()) return n;
  }
  return nullptr;
}

void WaitList::ClaimAll() {
  while (WaitNode* n = PopFront()) n->Claim();
}

// ---- sleeping ------------------------------------------------------------

bool SleepOp::TryComplete() {
  Scheduler* s = Scheduler::Current();
  if (s == nullptr) detail::NoCurrentScheduler();
  if (relative_) {
    // The wait is measured from the moment the task starts waiting.
    at_ = s->Now() + d_;
    // Fixes the deadline: 5 s asked for at 1000 s stays 1005 s on later calls.
    relative_ = false;
  }
  return s->Now() >= at_;
}

void SleepOp::Arm(WaitGroup* g, int index) {
  Attach(g, index);
  sched_ = g->sched;
  slot_ = sched_->AddTimer(at_, this);
}

void SleepOp::Disarm() {
  // Empty once the timer has fired, since FireDueTimers erased the entry and reset the slot.
  if (slot_) {
    sched_->RemoveTimer(*slot_);
    slot_.reset();
  }
}

void Yield::await_suspend(std::coroutine_handle<> h) {
  sched = Scheduler::Current();
  if (sched == nullptr) detail::NoCurrentScheduler();
  handle = h;
  sched->Schedule(h);
}

// ---- scheduler -----------------------------------------------------------

Scheduler::~Scheduler() {
  ready_.clear();
  // Destroying a frame may end other spawned tasks' waits, never start new
  // work, so a snapshot is enough; each destroyed frame withdraws its waits.
  Scheduler* prev = std::exchange(current, this);
  // Each id leaves the set before its frame is destroyed, and begin() is read afresh, so no
  // iterator has to survive destroy().
  while (!roots_.empty()) {
    const void* addr = *roots_.begin();
    roots_.erase(roots_.begin());
    std::coroutine_handle<>::from_address(const_cast<void*>(addr)).destroy();
  }
  current = prev;
}

Scheduler* Scheduler::Current() { return current; }

// Takes the frame over from the Task and only queues it; its body starts when RunReady reaches it.
// An empty task gives a null id.
Scheduler::TaskId Scheduler::Spawn(Task<void> task) {
  auto h = task.Release();
  if (!h) return nullptr;
  h.promise().owner = this;
  roots_.insert(h.address());
  ready_.push_back(h);
  return h.address();
}

void Scheduler::Cancel(TaskId id) {
  auto it = roots_.find(id);
  // An id is the frame's address, so it names the task only while that frame lives; one not in
  // roots_ is ignored.
  if (it == roots_.end()) return;
  roots_.erase(it);
  auto h = std::coroutine_handle<>::from_address(const_cast<void*>(id));
  // A cancelled task may sit in the ready queue already (woken, not yet run);
  // a woken child task's waits withdraw their own entries as they are destroyed.
  Unschedule(h);
  Scheduler* prev = std::exchange(current, this);
  h.destroy();
  current = prev;
}

void Scheduler::Unschedule(std::coroutine_handle<> h) {
  for (auto& r : ready_) {
    // Swapped for a coroutine that does nothing when resumed, so the queue keeps its shape.
    if (r == h) r = std::noop_coroutine();
  }
}

void Scheduler::Forget(std::coroutine_handle<> h) { roots_.erase(h.address()); }

void detail::PromiseBase::FinishDetached(Scheduler* owner, std::coroutine_handle<> h) noexcept {
  owner->Forget(h);
  h.destroy();
}

void Scheduler::FireDueTimers() {
  Time now = clock_->Now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    SleepOp* op = timers_.begin()->second;
    timers_.erase(timers_.begin());
    op->slot_.reset();
    op->Claim();
  }
}

void Scheduler::RunReady() {
  // A nested call returns at once; the outer loop picks up whatever was queued.
  if (running_) return;
  running_ = true;
  Scheduler* prev = std::exchange(current, this);
  for (;;) {
    FireDueTimers();
    if (ready_.empty()) break;
    // Timers are checked again only after the queue has drained.
    while (!ready_.empty()) {
      auto h = ready_.front();
      ready_.pop_front();
      h.resume();
    }
  }
  current = prev;
  running_ = false;
  // Runs after running_ is cleared, so the hook may itself call RunReady. It gets the zero Time
  // when no timer is set.
  if (deadlineHook_) deadlineHook_(NextDeadline());
}

Time Scheduler::NextDeadline() const { return timers_.empty() ? Time{} : timers_.begin()->first; }

void Scheduler::RunFor(Duration d) {
  Time target = Now() + d;
  for (;;) {
    RunReady();
    // With timers 3 s and 12 s away, RunFor of 10 s stops at 3 s to run the first, then waits
    // until 10 s and leaves the second pending.
    if (timers_.empty() || timers_.begin()->first > target) break;
    clock_->WaitUntil(timers_.begin()->first);
  }
  clock_->WaitUntil(target);
  RunReady();
}

bool Scheduler::Drive(const bool& done, TaskId id) {
  for (;;) {
    RunReady();
    if (done) return true;
    // Nothing is ready and no timer is left, so waiting on the clock could not wake the task; it
    // is cancelled and the caller gets false.
    if (timers_.empty()) {
      Cancel(id);
      return false;
    }
    clock_->WaitUntil(timers_.begin()->first);
  }
}

bool Scheduler::BlockOn(Task<void> task) {
  // The task writes to this local through a pointer, which holds because Drive returns only once
  // it is set or the task is cancelled.
  bool done = false;
  TaskId id = Spawn(detail::CaptureVoid(std::move(task), &done));
  return Drive(done, id);
}

Task<void> detail::CaptureVoid(Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

void detail::NoCurrentScheduler() {
  std::fputs("rt: a task waited outside Scheduler::RunReady\n", stderr);
  std::abort();
}

}  // namespace rt
