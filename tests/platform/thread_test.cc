/*
 * Runs real threads through the Thread wrapper: start, join, detach, destruction and move, with
 * the free functions for ids, priority and sleep. Bodies capture the test's locals by reference,
 * so each test joins the thread or waits for a count before those locals go away. After Join(),
 * Detach() or a move away, joinable() must be false.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/event.h"

namespace tarnwick::platform {
namespace {

TEST(ThreadTest, StartRunsBodyAndJoinWaitsForIt) {
  std::atomic<bool> finished{false};
  Thread thread;
  EXPECT_FALSE(thread.joinable());
  ASSERT_EQ(thread.Start([&] {
              // Keeps the body busy while the main thread reaches Join(); a Join() that returned
              // at once would find `finished` still false.
              SleepMs(50);
              finished = true;
            }),
            kErrorSuccess);
  EXPECT_TRUE(thread.joinable());
  thread.Join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(thread.joinable());
}

TEST(ThreadTest, IdsDifferBetweenThreadsAndStayStable) {
  uint32_t main_id = CurrentThreadId();
  EXPECT_NE(main_id, 0u);
  EXPECT_EQ(CurrentThreadId(), main_id);
  // Plain variables are enough, as they are read after Join().
  uint32_t ids[2] = {0, 0};
  uint32_t pid_in_thread = 0;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
              ids[0] = CurrentThreadId();
              ids[1] = CurrentThreadId();
              pid_in_thread = CurrentProcessId();
            }),
            kErrorSuccess);
  thread.Join();
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[0], main_id);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(CurrentProcessId(), 0u);
  EXPECT_EQ(pid_in_thread, CurrentProcessId());
}

TEST(ThreadTest, PriorityChangesDoNotDisturbTheThread) {
  std::atomic<int> steps{0};
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
              SetCurrentThreadPriority(ThreadPriority::kLowest);
              ++steps;
              SetCurrentThreadPriority(ThreadPriority::kTimeCritical);
              ++steps;
              SetCurrentThreadPriority(ThreadPriority::kNormal);
              ++steps;
            }),
            kErrorSuccess);
  thread.Join();
  EXPECT_EQ(steps, 3);
}

TEST(ThreadTest, DetachedAndDestroyedThreadsRunOn) {
  // Holds both bodies back until the Thread objects are gone, so counting to 2 shows that the
  // threads outlive them.
  Event release(EventReset::kManual);
  std::atomic<int> done{0};  // each body's last touch of this test's state
  {
    Thread detached;
    ASSERT_EQ(detached.Start([&] {
                // The wait is bounded, and a timeout does not count, so a lost signal shows up as
                // a missing count.
                if (release.Wait(10000) == WaitResult::kSignaled) done.fetch_add(1);
              }),
              kErrorSuccess);
    detached.Detach();
    EXPECT_FALSE(detached.joinable());

    // Leaving the scope detaches this one.
    Thread destroyed;
    ASSERT_EQ(destroyed.Start([&] {
                if (release.Wait(10000) == WaitResult::kSignaled) done.fetch_add(1);
              }),
              kErrorSuccess);
  }
  release.Set();
  // Neither thread can be joined any more, so the test polls the count, for at most 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done != 2 && std::chrono::steady_clock::now() < deadline) SleepMs(1);
  EXPECT_EQ(done, 2);
}

TEST(ThreadTest, MoveHandsOverTheThread) {
  std::atomic<bool> ran{false};
  Thread first;
  ASSERT_EQ(first.Start([&] { ran = true; }), kErrorSuccess);
  // Both forms of move are covered, construction here and assignment to an empty Thread below. The
  // body may already have ended by now; joinable() tells who holds the thread, not whether it
  // still runs.
  Thread second(std::move(first));
  EXPECT_FALSE(first.joinable());
  ASSERT_TRUE(second.joinable());
  Thread third;
  third = std::move(second);
  EXPECT_FALSE(second.joinable());
  ASSERT_TRUE(third.joinable());
  third.Join();
  EXPECT_TRUE(ran);
}

TEST(ThreadTest, SleepLastsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  SleepMs(30);
  // One millisecond of slack is left for clocks and timers that tick differently.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  // CpuPause() gives no result to check; the loop just shows that it returns.
  for (int i = 0; i < 100; ++i) CpuPause();
}

}  // namespace
}  // namespace tarnwick::platform
