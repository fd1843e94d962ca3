#include "cache/promotion_delay.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::cache {

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PromotionDelay::Record(int64_t reply_us) {
  if (reply_us < 0) reply_us = 0;
  const int64_t old = smoothed_us_.load(std::memory_order_relaxed);
  const int64_t updated = old == 0 ? std::max<int64_t>(reply_us, 1) : old + (reply_us - old) / 8;
  smoothed_us_.store(std::max<int64_t>(updated, 1), std::memory_order_relaxed);
}

int64_t PromotionDelay::Delay() const {
  if (rule_.fixed_us >= 0) return rule_.fixed_us;
  const int64_t scaled = smoothed_us() * int64_t{rule_.factor_percent} / 100;
  return std::clamp<int64_t>(scaled, rule_.floor_us, std::max(rule_.floor_us, rule_.ceiling_us));
}

}  // namespace tarnwick::cache
