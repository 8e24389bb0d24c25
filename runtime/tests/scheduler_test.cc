// Tests of the scheduler: run-until-waiting, timers on the virtual clock, first-of, cancellation.
#include "runtime/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sync.h"

namespace rt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives small coroutines through a Scheduler and checks what they leave in logs, flags and return
// values. Spawned tasks hold gates, logs and flags by reference, so a test declares these before
// Spawn and reads them after RunReady, RunFor or BlockOn has returned. Tests about time use a
// VirtualClock that RunFor or Set moves on, so waits of minutes cost no real time. LiveTasks and
// NextDeadline show whether a finished, cancelled or losing wait left anything behind.
Task<long long> Add(long long a, long long b) { co_return a + b; }

// Each level waits for a child frame, so the frames pile up to the full depth before the first
// value returns. Nested(3) unwinds as 0, 0+1, 1+2, 3+3 = 6. A negative depth would never reach the
// base case.
Task<long long> Nested(long long depth) {
  if (depth == 0) co_return 0;
  long long below = co_await Nested(depth - 1);
  co_return below + co_await Add(depth, 0);
}

// Add finishes without waiting for anything, so n awaits would stack n resumptions if each
// completion resumed its awaiter by a plain nested call.
Task<long long> SumLoop(long long n) {
  long long sum = 0;
  for (long long i = 1; i <= n; ++i) sum += co_await Add(i, 0);
  co_return sum;
}

// The same sum, but each round first goes back through the scheduler, which covers the await path
// that suspends.
Task<long long> SumThroughYields(long long n) {
  long long sum = 0;
  for (long long i = 1; i <= n; ++i) {
    co_await Yield();
    sum += co_await Add(i, 0);
  }
  co_return sum;
}

TEST(RuntimeScheduler, AwaitedTasksReturnValuesWithoutGrowingTheStack) {
  VirtualClock clock;
  Scheduler s(clock);
  EXPECT_EQ(s.BlockOn(Nested(3)), std::optional<long long>(6));
  // Millions of awaits that complete at once, and many that suspend: neither
  // may grow the native stack (unoptimised builds make no tail calls).
  EXPECT_EQ(s.BlockOn(SumLoop(500000)), std::optional<long long>(500000LL * 500001 / 2));
  EXPECT_EQ(s.BlockOn(SumThroughYields(100000)), std::optional<long long>(100000LL * 100001 / 2));
}

// Logs before it opens out, so the log shows the order of the wake-ups. The name is a value
// because the frame outlives the temporary string passed at Spawn.
Task<void> OpenAfterWait(Gate& in, Gate& out, std::vector<std::string>& log, std::string name) {
  co_await in.Wait();
  log.push_back(name);
  out.Open();
}

TEST(RuntimeScheduler, RunReadyReturnsOnlyWhenEveryWokenTaskWaitsAgain) {
  Scheduler s;
  Gate g0, g1, g2, g3;
  std::vector<std::string> log;
  // Spawned in reverse of the wake-up order, so a log of a, b, c can come only from the gates.
  s.Spawn(OpenAfterWait(g2, g3, log, "c"));
  s.Spawn(OpenAfterWait(g1, g2, log, "b"));
  s.Spawn(OpenAfterWait(g0, g1, log, "a"));
  s.RunReady();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(s.LiveTasks(), 3u);
  // One poke from outside (like a page call) finishes the whole chain before
  // RunReady returns.
  g0.Open();
  s.RunReady();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(g3.IsOpen());
  EXPECT_EQ(s.LiveTasks(), 0u);
}

Task<void> SleepAndLog(Duration d, std::vector<int>& log, int id) {
  co_await Sleep(d);
  log.push_back(id);
}

TEST(RuntimeScheduler, TimersFireInDeadlineOrderOnTheVirtualClock) {
  VirtualClock clock;
  Scheduler s(clock);
  std::vector<int> log;
  Time start = clock.Now();
  s.Spawn(SleepAndLog(seconds(600), log, 3));
  s.Spawn(SleepAndLog(seconds(10), log, 1));
  s.Spawn(SleepAndLog(seconds(15), log, 2));
  s.Spawn(SleepAndLog(seconds(0), log, 0));
  s.RunReady();
  EXPECT_EQ(log, std::vector<int>{0});
  // Stops at 9.999 s, one millisecond before the timer of id 1, to catch one that fires early.
  s.RunFor(seconds(10) - milliseconds(1));
  EXPECT_EQ(log, std::vector<int>{0});
  s.RunFor(milliseconds(1));
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
  // Runs from 10 s to 610 s and passes the deadlines at 15 s and 600 s in one call; they must
  // still fire one after the other, in order.
  s.RunFor(seconds(600));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(clock.Now() - start, seconds(610));
}

TEST(RuntimeScheduler, DeadlineHookReportsTheEarliestPendingTimer) {
  VirtualClock clock;
  Scheduler s(clock);
  std::vector<Time> reported;
  s.OnNextDeadline([&](Time t) { reported.push_back(t); });
  std::vector<int> log;
  Time start = clock.Now();
  s.Spawn(SleepAndLog(seconds(15), log, 1));
  s.Spawn(SleepAndLog(seconds(10), log, 0));
  s.RunReady();
  ASSERT_FALSE(reported.empty());
  // The 15 s sleep is spawned first, so the report has to move forward to 10 s. Only the last
  // report is checked, not how many were made.
  EXPECT_EQ(reported.back(), start + seconds(10));
  // What an embedder does: its host timer fires, it calls RunReady.
  clock.Set(reported.back());
  s.RunReady();
  EXPECT_EQ(reported.back(), start + seconds(15));
  clock.Set(reported.back());
  s.RunReady();
  // With no timer left the hook reports the zero Time. It means "no deadline", not a moment in the
  // past.
  EXPECT_TRUE(IsZero(reported.back()));
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
}

// The index is the position of the winning argument: 0 for the gate, 1 for the sleep. outcome is
// not touched before one of them completes.
Task<void> WaitGateOrTimeout(Gate& g, Duration limit, std::string& outcome) {
  auto r = co_await FirstOf(g.Wait(), Sleep(limit));
  outcome = r.index() == 0 ? "gate" : "timeout";
}

TEST(RuntimeScheduler, FirstOfTakesWhicheverCompletesFirstAndWithdrawsTheOther) {
  VirtualClock clock;
  Scheduler s(clock);
  Gate g;
  std::string outcome;
  s.Spawn(WaitGateOrTimeout(g, seconds(10), outcome));
  s.RunFor(seconds(9));
  EXPECT_EQ(outcome, "");
  g.Open();
  s.RunReady();
  EXPECT_EQ(outcome, "gate");
  EXPECT_TRUE(IsZero(s.NextDeadline())) << "the losing timer must be withdrawn";

  // outcome still holds "gate" here, so "timeout" can appear only if the new task writes it.
  Gate never;
  s.Spawn(WaitGateOrTimeout(never, seconds(10), outcome));
  s.RunFor(seconds(10));
  EXPECT_EQ(outcome, "timeout");

  // Both ready at once: the first argument wins.
  s.Spawn(WaitGateOrTimeout(g, seconds(0), outcome));
  s.RunReady();
  EXPECT_EQ(outcome, "gate");
}

Task<void> PopOrTimeout(Queue<int>& q, Duration limit, std::optional<int>& got, bool& timedOut) {
  auto r = co_await FirstOf(q.Pop(), Sleep(limit));
  if (r.index() == 0) got = std::get<0>(r);
  timedOut = r.index() == 1;
}

Task<void> LockOrTimeout(Mutex& mu, Duration limit, bool& locked) {
  auto r = co_await FirstOf(mu.Lock(), Sleep(limit));
  locked = r.index() == 0;
}

TEST(RuntimeScheduler, ALosingBranchConsumesNothing) {
  VirtualClock clock;
  Scheduler s(clock);
  Queue<int> q(2);
  std::optional<int> got;
  bool timedOut = false;
  s.Spawn(PopOrTimeout(q, seconds(1), got, timedOut));
  s.RunFor(seconds(1));
  ASSERT_TRUE(timedOut);
  // The timed-out Pop left the queue's waiters: the item stays in the queue.
  EXPECT_TRUE(q.TryPush(7));
  // An item handed to the abandoned Pop would leave the size at 0.
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_FALSE(got);

  Mutex mu;
  ASSERT_TRUE(mu.TryLock());
  // Starts as true, so that the check for false proves the task has run and written it.
  bool locked = true;
  s.Spawn(LockOrTimeout(mu, seconds(1), locked));
  s.RunFor(seconds(1));
  EXPECT_FALSE(locked);
  // Unlock passes the mutex straight to a waiter if there is one, so a stale entry would keep it
  // locked with nobody to release it.
  mu.Unlock();
  EXPECT_FALSE(mu.Locked()) << "the timed-out Lock must not inherit the lock";
}

// Waits on a gate and a timer at once, so cancelling it has to withdraw both kinds of wait.
Task<void> WaitForever(Gate& g, bool& resumed) {
  co_await FirstOf(g.Wait(), Sleep(seconds(100)));
  resumed = true;
}

TEST(RuntimeScheduler, CancelAndDestructionWithdrawWaits) {
  VirtualClock clock;
  Gate g;
  bool resumed = false;
  {
    Scheduler s(clock);
    auto id = s.Spawn(WaitForever(g, resumed));
    s.RunReady();
    EXPECT_FALSE(IsZero(s.NextDeadline()));
    s.Cancel(id);
    EXPECT_EQ(s.LiveTasks(), 0u);
    EXPECT_TRUE(IsZero(s.NextDeadline()));
    g.Open();  // no waiter left: must touch no freed frame
    s.RunReady();
    EXPECT_FALSE(resumed);

    Gate g2;
    s.Spawn(WaitForever(g2, resumed));
    s.RunReady();
  }  // the scheduler destroys the waiting frame; g2 dies after it (declared inside)
  EXPECT_FALSE(resumed);
}

Task<void> ChildWait(Gate& g) { co_await g.Wait(); }
// The gate wait sits in a child frame, so what Open queues is the child, not the spawned task that
// Cancel names.
Task<void> ParentOf(Gate& g, bool& resumed) {
  co_await ChildWait(g);
  co_await Yield();
  resumed = true;
}

TEST(RuntimeScheduler, CancellingATaskWhoseChildWasAlreadyWokenRunsNothing) {
  Scheduler s;
  Gate g;
  bool resumed = false;
  auto id = s.Spawn(ParentOf(g, resumed));
  s.RunReady();
  g.Open();      // the child is queued to resume...
  s.Cancel(id);  // ...but its frame goes away first
  s.RunReady();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(s.LiveTasks(), 0u);
}

TEST(RuntimeScheduler, BlockOnReportsADeadlock) {
  VirtualClock clock;
  Scheduler s(clock);
  Gate never;
  // The gate is a parameter, not a capture: the coroutine frame keeps parameters, while captures
  // live in the closure object.
  auto wait = [](Gate& g) -> Task<int> {
    co_await g.Wait();
    co_return 1;
  };
  // No task is ready and no timer is pending, so nothing could open the gate. BlockOn gives
  // nullopt instead of hanging, and drops the stuck task too.
  EXPECT_EQ(s.BlockOn(wait(never)), std::nullopt);
  EXPECT_EQ(s.LiveTasks(), 0u);
}

Task<void> Reenter(Scheduler& s, std::vector<int>& log) {
  log.push_back(1);
  s.RunReady();  // a callback that calls back into the core: must return at once
  log.push_back(2);
  co_return;
}

TEST(RuntimeScheduler, ReentrantRunReadyReturnsAtOnce) {
  Scheduler s;
  std::vector<int> log;
  s.Spawn(Reenter(s, log));
  // Ready while Reenter runs, so a nested run that did start tasks would put its 3 between 1 and
  // 2.
  s.Spawn(SleepAndLog(Duration::zero(), log, 3));
  s.RunReady();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(RuntimeScheduler, RealClockIsMonotonicAndFarFromZero) {
  RealClock c;
  Time a = c.Now();
  Time b = c.Now();
  EXPECT_LE(a, b);
  // Time{} serves as "no deadline", so real readings must stay far from it, even for a deadline
  // set a little in the past.
  EXPECT_GT(a - Time{}, std::chrono::minutes(30));
  Scheduler s(c);
  std::vector<int> log;
  s.Spawn(SleepAndLog(milliseconds(2), log, 1));
  s.RunFor(milliseconds(3));
  EXPECT_EQ(log, std::vector<int>{1});
}

}  // namespace
}  // namespace rt
