// HostRecordStore: the 24-byte host record that plug-in callback command 260
// hands over, with the tick count (TickCount64) at which it arrived. All zero
// until the first record arrives.
//
// The record is written without a lock, and the peer exchange reads its
// discovery value (bytes 20 to 23) as one 32-bit read: the record is kept as
// 32-bit atomic words, so every read sees each word whole. Readers of the
// whole record may see words of two records when a new one arrives
// meanwhile; only the discovery value is relied on. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarnwick/callback_records.h"

namespace tarnwick::peer {

class HostRecordStore {
 public:
  HostRecordStore() = default;
  HostRecordStore(const HostRecordStore&) = delete;
  HostRecordStore& operator=(const HostRecordStore&) = delete;

  // Copies the first sizeof(HostRecord) bytes at `bytes`.
  void Store(const void* bytes, uint64_t tick);

  HostRecord record() const;
  uint32_t discovery_value() const;
  uint64_t stored_at() const { return time_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kWords = sizeof(HostRecord) / sizeof(uint32_t);
  static constexpr std::size_t kDiscoveryWord =
      offsetof(HostRecord, discovery_value) / sizeof(uint32_t);

  std::atomic<uint32_t> words_[kWords] = {};
  std::atomic<uint64_t> time_{0};
};

}  // namespace tarnwick::peer
