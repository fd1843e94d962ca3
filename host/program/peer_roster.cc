#include "host/program/peer_roster.h"

namespace tarnwick::host {

void PeerRoster::BeginRound(std::vector<uint32_t>* left) {
  ++round_;
  for (auto it = last_heard_.begin(); it != last_heard_.end();) {
    // Heard in round r: silent through rounds r+1 to r+missed, gone at the
    // start of the round after them.
    if (round_ - it->second > missed_rounds_) {
      left->push_back(it->first);
      it = last_heard_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PeerRoster::Heard(uint32_t peer) {
  const auto it = last_heard_.find(peer);
  if (it != last_heard_.end()) {
    it->second = round_;
    return false;
  }
  if (last_heard_.size() >= kMaxPeers) return false;
  last_heard_.emplace(peer, round_);
  return true;
}

void PeerRoster::Clear(std::vector<uint32_t>* left) {
  for (const auto& [peer, round] : last_heard_) left->push_back(peer);
  last_heard_.clear();
}

std::vector<uint32_t> PeerRoster::Peers() const {
  std::vector<uint32_t> peers;
  peers.reserve(last_heard_.size());
  for (const auto& [peer, round] : last_heard_) peers.push_back(peer);
  return peers;
}

}  // namespace tarnwick::host
