// PeerRoster: the PCs that answered this host's discovery messages, round by
// round. A round is one broadcast; a PC joins with its first answer and
// leaves once it has stayed silent for `missed_rounds` whole rounds in a
// row, so that one lost datagram does not drop it. It holds at most
// kMaxPeers PCs, as many as a pull's ring can name.
//
// Not thread-safe: the discovery's one thread runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tarnwick::host {

class PeerRoster {
 public:
  static constexpr size_t kMaxPeers = 255;

  explicit PeerRoster(unsigned missed_rounds) : missed_rounds_(missed_rounds) {}

  // Starts the next round; the PCs that leave with it are appended to
  // `left`, in order.
  void BeginRound(std::vector<uint32_t>* left);
  // `peer` answered in the current round. True when it joined with it;
  // false when it was there already, or the roster is full.
  bool Heard(uint32_t peer);
  // Every PC leaves (the interface changed its network); appended to `left`.
  void Clear(std::vector<uint32_t>* left);
  // The PCs, in order of their addresses.
  std::vector<uint32_t> Peers() const;

 private:
  const unsigned missed_rounds_;
  uint64_t round_ = 0;
  std::map<uint32_t, uint64_t> last_heard_;  // peer -> round of its last answer
};

}  // namespace tarnwick::host
