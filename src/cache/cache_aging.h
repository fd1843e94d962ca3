// The cache aging thread's loop: wait on the aging event for up to 15
// minutes, end when woken after the plug-in object has gone, otherwise go
// round again.
//
// Eviction (a batch of the oldest blocks on a wake-up, the 30-minute sweep on
// a time-out) comes with the block cache; until then a turn of the loop takes
// nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/event.h"

namespace tarnwick::cache {

// How long the thread sleeps between age sweeps.
inline constexpr uint32_t kAgingPeriodMs = 900000;
// The fewest blocks a wake-up evicts.
inline constexpr uint32_t kMinEvictionBatch = 20;

// Blocks evicted per wake-up: 1/128 of the capacity, at least 20.
constexpr uint32_t EvictionBatchSize(uint32_t capacity_blocks) {
  const uint32_t share = capacity_blocks >> 7;
  return share < kMinEvictionBatch ? kMinEvictionBatch : share;
}

struct AgingLoop {
  platform::Event* event = nullptr;  // the plug-in object's auto-reset aging event
  uint32_t capacity_blocks = 0;
  uint32_t period_ms = kAgingPeriodMs;
  // Asked after every signalled wait: true ends the loop.
  std::function<bool()> torn_down;
};

// Runs on the aging thread (the caller sets its priority) until woken with
// `torn_down` true.
void RunCacheAging(const AgingLoop& loop);

}  // namespace tarnwick::cache
