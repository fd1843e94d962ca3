// How many I/O threads the channel client runs: the configured ThreadNum when
// it lies in 1 to 500, else 10 (so 0, any negative value, which the profile
// reader gives as a large u32, and anything above 500).
#pragma once

#include <cstdint>

namespace tarnwick::entry {

inline constexpr uint32_t kDefaultThreadCount = 10;
inline constexpr uint32_t kMaxThreadCount = 500;

constexpr uint32_t ThreadCount(uint32_t configured) {
  return configured >= 1 && configured <= kMaxThreadCount ? configured : kDefaultThreadCount;
}

}  // namespace tarnwick::entry
