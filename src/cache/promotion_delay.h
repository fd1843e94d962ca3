// PromotionDelay: how long a demand read lets a block that read-ahead is
// still fetching come by itself before it fetches the block again.
//
// The rule: a demand read that needs a block still pending from read-ahead
// promotes it (sends its own, demand-origin fetch) only once that block's
// read-ahead fetch has been out for longer than
//
//   delay = clamp(factor × smoothed demand reply time, floor, ceiling)
//
// and while it is still pending then. The smoothed demand reply time is the
// running average (gain 1/8) of the time from sending a demand fetch to its
// reply; before the first one it counts as 0, so the delay is the floor. A
// server that answers in order makes a demand fetch wait behind everything
// sent before it, read-ahead included: the delay then grows with that queue,
// and the read-ahead reply, which is ahead of any new fetch, comes first. A
// server that serves demand first answers demand fetches quickly: the delay
// stays short and a starved read-ahead block is fetched again soon.
//
// `fixed_us` of 0 or more replaces the rule by that fixed delay (0 promotes
// at once); `enabled` false never promotes (the block's origin still
// becomes demand). Record and Delay are safe from any thread; concurrent
// records may lose one another's update, which the average absorbs.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::cache {

struct PromotionRule {
  bool enabled = true;
  int64_t fixed_us = -1;        // below 0: the rule
  uint32_t factor_percent = 200;
  uint32_t floor_us = 3000;
  uint32_t ceiling_us = 500000;
};

// Microseconds of a steady clock, for fetch ages and reply times.
int64_t SteadyMicros();

class PromotionDelay {
 public:
  explicit PromotionDelay(const PromotionRule& rule) : rule_(rule) {}

  // A demand fetch was answered `reply_us` after it was sent.
  void Record(int64_t reply_us);
  // The delay now, in microseconds; meaningless when !rule().enabled.
  int64_t Delay() const;
  // The smoothed demand reply time (0 before the first).
  int64_t smoothed_us() const { return smoothed_us_.load(std::memory_order_relaxed); }
  const PromotionRule& rule() const { return rule_; }

 private:
  const PromotionRule rule_;
  std::atomic<int64_t> smoothed_us_{0};
};

}  // namespace tarnwick::cache
