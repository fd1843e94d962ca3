#include "host/program/demand_times.h"

#include <algorithm>

namespace tarnwick::host {

void DemandTimes::Record(std::chrono::microseconds elapsed) {
  // A read stuck for minutes must not hold the average there for long.
  const int64_t sample = std::clamp<int64_t>(elapsed.count(), 0, 60'000'000);
  int64_t average = average_us_.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = average + (sample - average) / 8;
  } while (!average_us_.compare_exchange_weak(average, next, std::memory_order_relaxed));
}

std::chrono::microseconds DemandTimes::Recent() const {
  return std::chrono::microseconds(average_us_.load(std::memory_order_relaxed));
}

std::chrono::milliseconds DemandTimes::WaitBound() const {
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(Recent() * kWaitFactor);
  return std::clamp(bound, std::chrono::milliseconds(kWaitFloor),
                    std::chrono::milliseconds(kWaitCeiling));
}

}  // namespace tarnwick::host
