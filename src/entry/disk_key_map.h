// The provider map's key: the 20-byte disk key, referred to where it lies
// inside the provider's own copy of its descriptor, so an entry never
// outlives its provider. Hashed with 64-bit FNV-1a over the 20 bytes in
// order; two keys are equal when all 20 bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "tarnwick/disk_descriptor.h"

namespace tarnwick::entry {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

constexpr uint64_t HashDiskKey(const uint8_t* key) {
  uint64_t hash = kFnvOffsetBasis;
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    hash ^= key[i];
    hash *= kFnvPrime;
  }
  return hash;
}

struct DiskKeyHash {
  size_t operator()(const uint8_t* key) const { return static_cast<size_t>(HashDiskKey(key)); }
};

struct DiskKeyEqual {
  bool operator()(const uint8_t* a, const uint8_t* b) const {
    return std::memcmp(a, b, kDiskKeySize) == 0;
  }
};

// The map starts with this many buckets and a maximum load factor of 1.
inline constexpr size_t kProviderMapBuckets = 8;

template <typename Provider>
using DiskKeyMap = std::unordered_map<const uint8_t*, Provider*, DiskKeyHash, DiskKeyEqual>;

}  // namespace tarnwick::entry
