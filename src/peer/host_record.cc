/*
 * Keeps one host record as 32-bit atomic words, copied in and out word by word, so that neither
 * side needs a lock.
 */
#include "peer/host_record.h"

#include <cstring>

namespace tarnwick::peer {

// Otherwise the division in kWords would drop the record's last bytes.
static_assert(sizeof(HostRecord) % sizeof(uint32_t) == 0);

void HostRecordStore::Store(const void* bytes, uint64_t tick) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < kWords; ++i) {
    uint32_t word;
    std::memcpy(&word, in + i * sizeof word, sizeof word);
    words_[i].store(word, std::memory_order_relaxed);
  }
  // Stored last with release order: a reader that gets this tick from stored_at() then also sees
  // these words, or newer ones.
  time_.store(tick, std::memory_order_release);
}

HostRecord HostRecordStore::record() const {
  HostRecord out;
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  for (std::size_t i = 0; i < kWords; ++i) {
    const uint32_t word = words_[i].load(std::memory_order_relaxed);
    std::memcpy(bytes + i * sizeof word, &word, sizeof word);
  }
  return out;
}

uint32_t HostRecordStore::discovery_value() const {
  return words_[kDiscoveryWord].load(std::memory_order_relaxed);
}

}  // namespace tarnwick::peer
