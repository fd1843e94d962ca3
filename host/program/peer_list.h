// PeerList: the PCs this host may ask for blocks, kept current by whoever
// learns of them (the command line, or discovery on the café's network),
// read by whoever sends pulls.
//
// Addresses are IPv4 numbers in host order (most significant byte = first
// dotted part). The list never holds one of this PC's own addresses; Set
// drops duplicates and keeps the list sorted, so that every reader sees the
// same ring order for the same peers. Thread-safe: readers take a snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::host {

class PeerList {
 public:
  PeerList() = default;
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  // Replaces the list; sorted, duplicates dropped.
  void Set(std::vector<uint32_t> peers);
  // The list as it is now; never changes under the caller.
  std::shared_ptr<const std::vector<uint32_t>> Snapshot() const;
  // Bumped by every Set that changed the list.
  uint64_t version() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<uint32_t>> peers_ = std::make_shared<const std::vector<uint32_t>>();
  uint64_t version_ = 0;
};

}  // namespace tarnwick::host
