/*
 * Tests the two lock types by what threads can observe while holding them. The critical section
 * must let its owner enter again and keep others out until the last unlock; the reader-writer lock
 * must admit readers together, writers alone, and a waiting writer before later readers. The
 * contention tests pair a plain variable, whose total shows lost updates, with atomic counters
 * that show two threads inside at once. All threads are joined before results are checked, since
 * they write to locals of the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "platform/srw_lock.h"
#include "platform/thread.h"
#include "support/eventually.h"

namespace tarnwick::platform {

using test::Eventually;

namespace {

// Runs `body` on another thread and returns its result.
template <typename Body>
bool OnOtherThread(Body body) {
  // Needs no atomic: Join returns after the thread has ended, so its write is visible here.
  bool result = false;
  Thread thread;
  EXPECT_EQ(thread.Start([&] { result = body(); }), kErrorSuccess);
  thread.Join();
  return result;
}

// Re-entry is beyond what the static lock analysis models.
void CheckReentry(CriticalSection& cs) TW_NO_THREAD_SAFETY_ANALYSIS {
  // The probe has to run on another thread, because the owner's own TryLock would succeed as a
  // re-entry. It unlocks at once and so leaves the lock as it found it.
  auto other_try_lock = [&] {
    return OnOtherThread([&]() TW_NO_THREAD_SAFETY_ANALYSIS {
      if (!cs.TryLock()) return false;
      cs.Unlock();
      return true;
    });
  };
  cs.Lock();
  EXPECT_TRUE(cs.TryLock());
  EXPECT_FALSE(other_try_lock());
  // Two acquisitions are open, so this unlock leaves one and the other thread must still be
  // refused.
  cs.Unlock();
  EXPECT_FALSE(other_try_lock());
  cs.Unlock();
  EXPECT_TRUE(other_try_lock());
  {
    CriticalSectionLock outer(cs);
    CriticalSectionLock inner(cs);
    EXPECT_FALSE(other_try_lock());
  }
  EXPECT_TRUE(other_try_lock());
}

TEST(CriticalSectionTest, OwnerMayReenterAndOthersWaitForTheLastUnlock) {
  CriticalSection cs;
  CheckReentry(cs);
}

TEST(CriticalSectionTest, ExcludesOtherThreadsUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  CriticalSection cs;
  int counter = 0;  // guarded by cs
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<Thread> threads(kThreads);
  for (auto& thread : threads) {
    ASSERT_EQ(thread.Start([&] {
                for (int i = 0; i < kRounds; ++i) {
                  CriticalSectionLock lock(cs);
                  // Two threads inside together would make one of these increments return 2.
                  if (++inside != 1) overlap = true;
                  ++counter;
                  --inside;
                }
              }),
              kErrorSuccess);
  }
  for (auto& thread : threads) thread.Join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SrwLockTest, ReadersHoldTheLockTogether) {
  constexpr int kReaders = 4;
  SrwLock lock;
  std::atomic<int> holding{0};
  std::atomic<int> saw_all{0};
  std::vector<Thread> threads(kReaders);
  for (auto& thread : threads) {
    ASSERT_EQ(thread.Start([&] {
                SharedLock shared(lock);
                ++holding;
                // Each reader waits with the shared lock still held, and `holding` never goes
                // down. If readers were let in one by one, the first would see only 1 and saw_all
                // would end below 4.
                if (Eventually([&] { return holding == kReaders; })) ++saw_all;
              }),
              kErrorSuccess);
  }
  for (auto& thread : threads) thread.Join();
  EXPECT_EQ(saw_all, kReaders);
}

TEST(SrwLockTest, WriterExcludesReadersAndWriters) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 5;
  constexpr int kRounds = 5000;
  SrwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> violated{false};
  long long value = 0;  // guarded by lock
  std::vector<Thread> threads(kWriters + kReaders);
  for (int t = 0; t < kWriters + kReaders; ++t) {
    // Threads 0 to 2 write and 3 to 7 read. The flag is captured by value, as it goes out of scope
    // while the thread runs.
    bool writer = t < kWriters;
    ASSERT_EQ(threads[t].Start([&, writer] {
                for (int i = 0; i < kRounds; ++i) {
                  if (writer) {
                    ExclusiveLock exclusive(lock);
                    // Both sides raise their own counter before looking at the other's. In the
                    // reverse order, a reader and a writer entering together could each see zero.
                    if (++writers != 1 || readers != 0) violated = true;
                    ++value;
                    --writers;
                  } else {
                    SharedLock shared(lock);
                    ++readers;
                    if (writers != 0) violated = true;
                    long long seen = value;
                    if (seen < 0) violated = true;
                    --readers;
                  }
                }
              }),
              kErrorSuccess);
  }
  for (auto& thread : threads) thread.Join();
  EXPECT_FALSE(violated);
  EXPECT_EQ(value, static_cast<long long>(kWriters) * kRounds);
}

// A waiting writer goes before readers that come after it, so a stream of
// readers cannot starve it. The shared lock is held across threads here,
// which the static lock analysis does not follow.
void CheckWriterGoesFirst(SrwLock& lock) TW_NO_THREAD_SAFETY_ANALYSIS {
  CriticalSection order_lock;
  std::string order;
  // Uses a lock of its own, so that noting the order does not depend on the lock under test.
  auto note = [&](char who) {
    CriticalSectionLock guard(order_lock);
    order += who;
  };
  std::atomic<bool> writer_started{false};
  std::atomic<bool> reader_started{false};
  Thread writer;
  Thread reader;

  lock.LockShared();
  EXPECT_EQ(writer.Start([&] {
              writer_started = true;
              ExclusiveLock exclusive(lock);
              note('W');
            }),
            kErrorSuccess);
  // The flag is raised before the writer asks for the lock, so it proves only that the thread
  // runs. The sleep gives it time to start waiting; a reader arriving first could be let in and
  // spoil the order.
  EXPECT_TRUE(Eventually([&] { return writer_started.load(); }));
  SleepMs(100);  // the writer is now waiting
  EXPECT_EQ(reader.Start([&] {
              reader_started = true;
              SharedLock shared(lock);
              note('R');
            }),
            kErrorSuccess);
  EXPECT_TRUE(Eventually([&] { return reader_started.load(); }));
  SleepMs(100);
  {
    CriticalSectionLock guard(order_lock);
    // The lock is held only in shared mode, yet the reader must not have joined in, because the
    // writer is ahead of it.
    EXPECT_EQ(order, "");
  }
  lock.UnlockShared();
  // Both threads use locals of this function by reference, so neither may outlive it.
  if (writer.joinable()) writer.Join();
  if (reader.joinable()) reader.Join();
  EXPECT_EQ(order, "WR");
}

TEST(SrwLockTest, WaitingWriterGoesBeforeLaterReaders) {
  SrwLock lock;
  CheckWriterGoesFirst(lock);
}

}  // namespace
}  // namespace tarnwick::platform
