/*
 * Checks that request ids start at 1, count up, and go from the largest 64-bit value back to 1
 * without giving out 0, both on one thread and with several drawing from the same counter.
 */
#include "channel/request_id.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(RequestIdTest, FirstIdIsOne) {
  RequestIdCounter ids;
  EXPECT_EQ(ids.Next(), 1u);
  EXPECT_EQ(ids.Next(), 2u);
}

TEST(RequestIdTest, WrapSkipsZero) {
  // The constructor takes the last id used, so the first Next() gives kMax - 1.
  RequestIdCounter ids(kMax - 2);
  EXPECT_EQ(ids.Next(), kMax - 1);
  EXPECT_EQ(ids.Next(), kMax);
  EXPECT_EQ(ids.Next(), 1u);
  EXPECT_EQ(ids.Next(), 2u);
}

// Threads that take ids across the wrap get each id once and never 0.
TEST(RequestIdTest, ConcurrentIdsAreUniqueAcrossTheWrap) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // 20000 ids are drawn starting 10000 below kMax, so half fall before the wrap and half after it,
  // as 1 to 10000.
  RequestIdCounter ids(kMax - kThreads * kPerThread / 2);
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, so the counter is all they share.
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(ids.Next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& part : taken) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  // Sorting has put equal ids side by side, so a duplicate would show as an adjacent pair.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), kMax);
}

}  // namespace
}  // namespace tarnwick::channel
