// The size of the block cache: the configured CacheSize in GiB when it lies
// in 1 to 64, 40 for any other non-zero value (a negative one reads as a
// large u32), and for 0 a size that follows the installed memory:
//   below 5 GiB 1, below 15 GiB 2, below 30 GiB 3, below 40 GiB 9,
//   below 60 GiB 10, 60 GiB or more 30, memory unknown 5.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/system_info.h"

namespace tarnwick::entry {

// Where the total physical memory comes from; nothing when the system does
// not say.
using MemoryQuery = std::optional<uint64_t> (*)();

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// The cache size in GiB for a machine with `total_memory` bytes.
uint32_t CacheSizeForMemory(std::optional<uint64_t> total_memory);

// The cache size in GiB for the configured value; `query` is asked only when
// `configured` is 0.
uint32_t CacheSizeGiB(uint32_t configured, MemoryQuery query = &platform::TotalPhysicalMemory);

// CacheSizeGiB in bytes.
uint64_t CacheSizeBytes(uint32_t configured, MemoryQuery query = &platform::TotalPhysicalMemory);

}  // namespace tarnwick::entry
