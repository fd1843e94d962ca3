// The histogram: bucket choice, its bounds, and observers on many threads.
#include "metrics/histogram.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::metrics {
namespace {

TEST(Histogram, ObservationGoesToTheFirstBoundAtLeastItsValue) {
  Histogram h({1, 2, 4});
  for (const double v : {-5.0, 1.0, 1.0000001, 2.0, 4.0, 4.5, std::nan("")}) h.Observe(v);
  const HistogramSnapshot s = h.Take();
  EXPECT_EQ(s.upper_bounds, (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{2, 2, 1, 2}));
  EXPECT_DOUBLE_EQ(s.sum, -5.0 + 1.0 + 1.0000001 + 2.0 + 4.0 + 4.5);
}

TEST(Histogram, DropsBoundsThatAreNotFiniteOrNotAscending) {
  const double inf = std::numeric_limits<double>::infinity();
  Histogram h({0.5, 0.5, 0.1, std::nan(""), 1, inf, 2});
  EXPECT_EQ(h.upper_bounds(), (std::vector<double>{0.5, 1, 2}));
  EXPECT_EQ(h.Take().counts.size(), 4u);
}

TEST(Histogram, ExponentialBounds) {
  EXPECT_EQ(ExponentialBounds(0.001, 2, 4), (std::vector<double>{0.001, 0.002, 0.004, 0.008}));
  EXPECT_TRUE(ExponentialBounds(0, 2, 4).empty());
  EXPECT_TRUE(ExponentialBounds(1, 1, 4).empty());
  EXPECT_TRUE(ExponentialBounds(1, 2, 0).empty());
}

TEST(Histogram, CountsEveryObservationFromManyThreads) {
  Histogram h(ExponentialBounds(1, 2, 10));
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.Observe(static_cast<double>((i + t) % 2000));
    });
  }
  for (auto& thread : threads) thread.join();
  const HistogramSnapshot s = h.Take();
  uint64_t total = 0;
  for (const uint64_t c : s.counts) total += c;
  EXPECT_EQ(total, uint64_t{kThreads} * kEach);
  double expected_sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected_sum += (i + t) % 2000;
  }
  EXPECT_DOUBLE_EQ(s.sum, expected_sum);
}

}  // namespace
}  // namespace tarnwick::metrics
