// Tests of gates, one-slot signals, mutexes and bounded queues.
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rt {
namespace {

// Runs waiters, producers and consumers as tasks and reads the number and order of their wake-ups
// from shared logs and counters. Raise, Open, Unlock and TryPush are called from the test body,
// outside any task: they make a waiter ready, and the next RunReady lets it run. Some checks look
// at the state in between, when a lock or an item already belongs to a task that has not resumed.
Task<void> WaitSignal(Signal& sig, std::vector<int>& log, int id) {
  for (;;) {
    co_await sig.Wait();
    log.push_back(id);
  }
}

TEST(RuntimeSignal, HoldsOneWakeUpAndWakesOneWaiter) {
  Scheduler s;
  Signal sig;
  sig.Raise();
  sig.Raise();  // dropped: the slot is already full
  EXPECT_TRUE(sig.Pending());
  std::vector<int> log;
  s.Spawn(WaitSignal(sig, log, 1));
  s.RunReady();
  EXPECT_EQ(log, std::vector<int>{1}) << "two raises before any wait give one wake-up";
  EXPECT_FALSE(sig.Pending());

  s.Spawn(WaitSignal(sig, log, 2));
  s.RunReady();
  // Both tasks are waiting by now; clearing the log lets the next check count the coming raise
  // alone.
  log.clear();
  sig.Raise();
  s.RunReady();
  EXPECT_EQ(log.size(), 1u) << "a raise wakes exactly one of two waiters";
  EXPECT_FALSE(sig.Pending());
}

Task<void> WaitGate(Gate& g, int& woken) {
  co_await g.Wait();
  ++woken;
}

TEST(RuntimeGate, OpensOnceForEveryWaiterPresentAndFuture) {
  Scheduler s;
  Gate g;
  int woken = 0;
  s.Spawn(WaitGate(g, woken));
  s.Spawn(WaitGate(g, woken));
  s.RunReady();
  EXPECT_EQ(woken, 0);
  g.Open();
  // Must change nothing: the count below is 2, one per waiter.
  g.Open();
  s.RunReady();
  EXPECT_EQ(woken, 2);
  s.Spawn(WaitGate(g, woken));
  s.RunReady();
  EXPECT_EQ(woken, 3);
}

// The guard keeps the mutex across the wait on release and frees it when the frame ends, after the
// "-" entry. If two tasks were inside at once, two "+" entries would follow each other.
Task<void> Critical(Mutex& mu, Gate& release, std::vector<std::string>& log, std::string name) {
  LockGuard guard = co_await mu.Scoped();
  log.push_back(name + "+");
  co_await release.Wait();
  log.push_back(name + "-");
}

TEST(RuntimeMutex, SerialisesAcrossWaitsAndHandsOverInOrder) {
  Scheduler s;
  Mutex mu;
  Gate release;
  std::vector<std::string> log;
  s.Spawn(Critical(mu, release, log, "a"));
  s.Spawn(Critical(mu, release, log, "b"));
  s.Spawn(Critical(mu, release, log, "c"));
  s.RunReady();
  EXPECT_EQ(log, std::vector<std::string>{"a+"});
  EXPECT_FALSE(mu.TryLock());
  release.Open();
  s.RunReady();
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mu.Locked());
}

TEST(RuntimeMutex, UnlockHandsTheLockToTheWaiterNotToALateComer) {
  Scheduler s;
  Mutex mu;
  ASSERT_TRUE(mu.TryLock());
  Gate release;
  // Opened in advance, so the waiter does not stop inside the critical section.
  release.Open();
  std::vector<std::string> log;
  s.Spawn(Critical(mu, release, log, "waiter"));
  s.RunReady();
  mu.Unlock();
  // The waiter has not run yet, but already owns the lock.
  EXPECT_FALSE(mu.TryLock());
  s.RunReady();
  EXPECT_EQ(log, (std::vector<std::string>{"waiter+", "waiter-"}));
  EXPECT_TRUE(mu.TryLock());
}

// Pushes from up to, but not including, to. done is set once the last item has been accepted, not
// when it is consumed.
Task<void> Producer(Queue<int>& q, int from, int to, bool& done) {
  for (int i = from; i < to; ++i) co_await q.Push(i);
  done = true;
}

Task<void> Consumer(Queue<int>& q, int count, std::vector<int>& got) {
  for (int i = 0; i < count; ++i) got.push_back(co_await q.Pop());
}

TEST(RuntimeQueue, TryPushDropsWhenFull) {
  // With an optional item type TryPop returns a nested optional, so a queued nullopt differs from
  // an empty queue.
  Queue<std::optional<std::string>> q(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.TryPush(std::to_string(i)));
  EXPECT_FALSE(q.TryPush(std::string("dropped")));
  EXPECT_FALSE(q.TryPush(std::nullopt));
  EXPECT_EQ(q.Size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.TryPop(), std::optional<std::optional<std::string>>(std::to_string(i)));
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(RuntimeQueue, PushWaitsForRoomAndOrderIsKept) {
  Scheduler s;
  Queue<int> q(2);
  bool done1 = false, done2 = false;
  s.Spawn(Producer(q, 0, 5, done1));
  s.Spawn(Producer(q, 100, 103, done2));
  s.RunReady();
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_FALSE(done1);
  std::vector<int> got;
  // 5 + 3 = 8 items: a smaller count could leave a producer waiting, a larger one would leave the
  // consumer waiting.
  s.Spawn(Consumer(q, 8, got));
  s.RunReady();
  EXPECT_TRUE(done1 && done2);
  ASSERT_EQ(got.size(), 8u);
  // Each producer's items stay in order.
  std::vector<int> a, b;
  // Split by value, because the test does not fix how the two producers interleave.
  for (int v : got) (v < 100 ? a : b).push_back(v);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b, (std::vector<int>{100, 101, 102}));
}

TEST(RuntimeQueue, AWaitingPopReceivesTheItemDirectly) {
  Scheduler s;
  Queue<int> q(1);
  std::vector<int> got;
  s.Spawn(Consumer(q, 2, got));
  s.RunReady();
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_EQ(q.Size(), 0u) << "handed to the waiting Pop, not queued";
  // The first item went to the Pop, so this one takes the only slot and the 3 finds the queue
  // full.
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  s.RunReady();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace rt
