/*
 * Picks the block cache size from the configured value or, when that is 0, from the memory table,
 * then scales it to bytes.
 */
#include "entry/cache_size.h"

namespace tarnwick::entry {

namespace {

constexpr uint32_t kMaxConfiguredGiB = 64;
constexpr uint32_t kOutOfRangeGiB = 40;
constexpr uint32_t kUnknownMemoryGiB = 5;

struct MemoryStep {
  uint64_t below_gib;  // applies to totals below this many GiB
  uint32_t cache_gib;
};

// The first matching row wins, so the limits must ascend: 16 GiB fails the 15 row and gets 3 from
// the 30 row.
constexpr MemoryStep kMemorySteps[] = {{5, 1}, {15, 2}, {30, 3}, {40, 9}, {60, 10}};
constexpr uint32_t kLargeMemoryGiB = 30;

}  // namespace

uint32_t CacheSizeForMemory(std::optional<uint64_t> total_memory) {
  if (!total_memory) return kUnknownMemoryGiB;
  for (const MemoryStep& step : kMemorySteps) {
    if (*total_memory < step.below_gib * kGiB) return step.cache_gib;
  }
  return kLargeMemoryGiB;
}

uint32_t CacheSizeGiB(uint32_t configured, MemoryQuery query) {
  if (configured == 0) return CacheSizeForMemory(query());
  return configured <= kMaxConfiguredGiB ? configured : kOutOfRangeGiB;
}

uint64_t CacheSizeBytes(uint32_t configured, MemoryQuery query) {
  // The product needs 64 bits: 40 GiB is 42949672960 bytes.
  return uint64_t{CacheSizeGiB(configured, query)} * kGiB;
}

}  // namespace tarnwick::entry
