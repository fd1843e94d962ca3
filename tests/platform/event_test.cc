/*
 * Exercises manual-reset and auto-reset events with pulses, sets, resets and timeouts. Waiters
 * starts threads that block on one event and counts how their waits end; a test signals the event,
 * joins the threads and reads the counts. A further wait on the test's own thread shows whether
 * the event stayed signalled. The event must outlive its Waiters, so it is declared first.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/thread.h"
#include "support/eventually.h"

namespace tarnwick::platform {

using test::Eventually;

namespace {

constexpr int kWaiters = 4;
// Far longer than a test should take, so a wait that times out here means a lost wake-up.
constexpr uint32_t kLongWaitMs = 10000;

// Threads that each wait once on an event and record how the wait ended.
class Waiters {
 public:
  // Returns only once the threads should be waiting, because a pulse reaches nobody who arrives
  // later.
  Waiters(Event& event, int count, uint32_t timeout_ms) : threads_(count) {
    for (auto& thread : threads_) {
      EXPECT_EQ(thread.Start([this, &event, timeout_ms] {
                  ++ready_;
                  WaitResult result = event.Wait(timeout_ms);
                  // The conditional yields the counter itself, so this is one atomic increment.
                  // Any result but kSignaled counts as timed out.
                  ++(result == WaitResult::kSignaled ? signaled_ : timed_out_);
                }),
                kErrorSuccess);
    }
    EXPECT_TRUE(Eventually([&] { return ready_ == count; }));
    // Give the last of them time to get from `ready_` into the wait.
    SleepMs(200);
  }
  // The threads write to the members, so they must end before those are destroyed. Threads already
  // joined are skipped, which lets a test call JoinAll first.
  ~Waiters() { JoinAll(); }

  void JoinAll() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.Join();
    }
  }
  int signaled() const { return signaled_; }
  int timed_out() const { return timed_out_; }

 private:
  std::vector<Thread> threads_;
  std::atomic<int> ready_{0};
  std::atomic<int> signaled_{0};
  std::atomic<int> timed_out_{0};
};

TEST(EventTest, ManualPulseWakesEveryWaiterAndLeavesEventUnsignalled) {
  Event event(EventReset::kManual);
  Waiters waiters(event, kWaiters, kLongWaitMs);
  event.Pulse();
  waiters.JoinAll();
  EXPECT_EQ(waiters.signaled(), kWaiters);
  EXPECT_EQ(event.Wait(50), WaitResult::kTimeout);
}

TEST(EventTest, AutoPulseWakesOneWaiterAndLeavesEventUnsignalled) {
  Event event(EventReset::kAuto);
  // The 600 ms must outlast the 200 ms the constructor sleeps, or the waits would be over before
  // the pulse. The two threads not woken run into this timeout.
  Waiters waiters(event, 3, 600);
  event.Pulse();
  waiters.JoinAll();
  EXPECT_EQ(waiters.signaled(), 1);
  EXPECT_EQ(waiters.timed_out(), 2);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
}

TEST(EventTest, PulseWithNoWaiterIsLost) {
  for (EventReset reset : {EventReset::kManual, EventReset::kAuto}) {
    Event event(reset);
    event.Pulse();
    EXPECT_EQ(event.Wait(20), WaitResult::kTimeout);
  }
}

TEST(EventTest, AutoResetSetReleasesExactlyOneWaiterEachTime) {
  Event event(EventReset::kAuto);
  Waiters waiters(event, kWaiters, kLongWaitMs);
  for (int i = 1; i <= kWaiters; ++i) {
    // Each Set is confirmed before the next, since two Sets with no wait between them count as
    // one. The 50 ms then give a second thread, if wrongly woken, time to show up in the count.
    event.Set();
    ASSERT_TRUE(Eventually([&] { return waiters.signaled() >= i; }));
    SleepMs(50);
    EXPECT_EQ(waiters.signaled(), i);
  }
  waiters.JoinAll();
  EXPECT_EQ(waiters.timed_out(), 0);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
}

TEST(EventTest, AutoResetSetWithNoWaiterSatisfiesExactlyOneLaterWait) {
  Event event(EventReset::kAuto);
  event.Set();
  // The event is already signalled, so this adds nothing: one waiter takes the signal and the
  // other times out.
  event.Set();
  Waiters waiters(event, 2, 300);
  waiters.JoinAll();
  EXPECT_EQ(waiters.signaled(), 1);
  EXPECT_EQ(waiters.timed_out(), 1);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
}

TEST(EventTest, ManualSetReleasesAllAndStaysSetUntilReset) {
  Event event(EventReset::kManual);
  Waiters waiters(event, kWaiters, kLongWaitMs);
  event.Set();
  waiters.JoinAll();
  EXPECT_EQ(waiters.signaled(), kWaiters);
  EXPECT_EQ(event.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(event.Wait(10), WaitResult::kSignaled);
  event.Reset();
  EXPECT_EQ(event.Wait(20), WaitResult::kTimeout);
}

TEST(EventTest, InitialStateIsHonoured) {
  Event manual(EventReset::kManual, true);
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  Event automatic(EventReset::kAuto, true);
  EXPECT_EQ(automatic.Wait(0), WaitResult::kSignaled);
  // The first wait consumed the initial signal; the manual event above keeps it.
  EXPECT_EQ(automatic.Wait(0), WaitResult::kTimeout);
}

TEST(EventTest, WaitTimesOutOnAnUnsignalledEvent) {
  Event event(EventReset::kManual);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(60), WaitResult::kTimeout);
  // Windows may end a wait up to a clock tick early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
}

TEST(EventTest, InfiniteWaitEndsWhenSet) {
  Event event(EventReset::kAuto);
  // With no timeout to fall back on, a lost Set would make JoinAll hang instead of failing an
  // expectation.
  Waiters waiters(event, 1, kInfinite);
  event.Set();
  waiters.JoinAll();
  EXPECT_EQ(waiters.signaled(), 1);
}

}  // namespace
}  // namespace tarnwick::platform
