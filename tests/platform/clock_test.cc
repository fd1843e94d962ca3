/*
 * Checks the clock functions on the live system clock: the tick count against its own earlier
 * values, the wall-clock time and the local date against the C library. Time passes between any
 * two reads, so the comparisons with the C library allow some slack or repeat the read.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace tarnwick::platform {
namespace {

TEST(ClockTest, TickCountNeverGoesBackAndAdvances) {
  uint64_t first = TickCount64();
  uint64_t previous = first;
  // Equal neighbours are fine, as many reads fall within one tick; only a step back fails.
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = TickCount64();
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Windows' tick count moves in steps of about 16 ms.
  EXPECT_GE(TickCount64() - first, 30u);
}

TEST(ClockTest, SystemTimeAgreesWithTheCLibrary) {
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  uint64_t ms = SystemTimeMs();
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  // The division drops the milliseconds. One second of slack on either side covers two clocks that
  // change seconds at slightly different moments.
  EXPECT_GE(ms / 1000, before - 1);
  EXPECT_LE(ms / 1000, after + 1);
}

TEST(ClockTest, LocalDateTimeFieldsInRange) {
  LocalDateTime t;
  GetLocalDateTime(&t);
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_LE(t.day_of_week, 6);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(t.milliseconds, 999);
}

TEST(ClockTest, LocalDateTimeMatchesTheCLibrary) {
  // Read until both clocks agree on the second, so a tick between the reads
  // cannot fail the test.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::time_t before = std::time(nullptr);
    LocalDateTime t;
    GetLocalDateTime(&t);
    if (std::time(nullptr) != before) continue;
    std::tm local = *std::localtime(&before);
    // tm_year counts from 1900 and tm_mon from 0, so January 2024 is stored as 124 and 0.
    EXPECT_EQ(t.year, local.tm_year + 1900);
    EXPECT_EQ(t.month, local.tm_mon + 1);
    EXPECT_EQ(t.day, local.tm_mday);
    EXPECT_EQ(t.day_of_week, local.tm_wday);
    EXPECT_EQ(t.hour, local.tm_hour);
    EXPECT_EQ(t.minute, local.tm_min);
    return;
  }
  FAIL() << "the clock never stood still for one read";
}

}  // namespace
}  // namespace tarnwick::platform
