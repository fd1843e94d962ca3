#include "host/program/peer_list.h"

#include <algorithm>
#include <utility>

namespace tarnwick::host {

void PeerList::Set(std::vector<uint32_t> peers) {
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  auto next = std::make_shared<const std::vector<uint32_t>>(std::move(peers));
  std::lock_guard<std::mutex> lock(mutex_);
  if (*next == *peers_) return;
  peers_ = std::move(next);
  ++version_;
}

std::shared_ptr<const std::vector<uint32_t>> PeerList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_;
}

uint64_t PeerList::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

}  // namespace tarnwick::host
