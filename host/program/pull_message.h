// Pull messages: what a host sends to a peer's UDP port to have the peers of
// a ring push it the blocks of a disk. All integers little-endian:
//
//   0   4   "pull"
//   4   2   zero
//   6   2   u16 push port: the requester's HTTP port, where pushes go
//   8   4   u32 requester address as a number (first dotted part most
//           significant, so byte 8 holds the last dotted part)
//   12  20  disk key
//   32  1   n, the number of offsets (1 to 255)
//   33  1   m, the number of ring positions (1 to 255)
//   34  1   origin index (0 here: the ring is walked once, from its start)
//   35  1   hop index (0 here: the first ring position gets the message)
//   36  8n  i64 block offsets (bytes, multiples of kBlockBytes)
//   36+8n m ring: each peer's last dotted part; the first three parts are
//           the requester's
//
// The message is exactly 36 + 8n + m bytes. A ring can thus name only
// peers of the requester's own /24 network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick/disk_descriptor.h"

namespace tarnwick::host {

inline constexpr uint64_t kBlockBytes = 131072;
inline constexpr size_t kPullHeaderBytes = 36;
inline constexpr size_t kPullMaxOffsets = 255;
inline constexpr size_t kPullMaxPeers = 255;
// Where peers listen for pull messages.
inline constexpr uint16_t kPeerUdpPort = 48715;

struct PullOrder {
  uint32_t requester = 0;  // IPv4 as a number, as the message carries it
  uint16_t push_port = 0;
  std::array<uint8_t, kDiskKeySize> key{};
  std::vector<uint8_t> ring;  // 1 to kPullMaxPeers last dotted parts
  // The ring position that gets the message first (its origin and hop
  // index): the message walks the whole ring from there.
  uint8_t start = 0;
};

// The message for `count` offsets (1 to kPullMaxOffsets) at `offsets`.
std::string PullMessage(const PullOrder& order, const int64_t* offsets, size_t count);

// The messages that ask for `blocks` blocks from the block at byte offset
// `first` on, in order, kPullMaxOffsets offsets a message (the last one
// takes the rest), one at a time: `each` gets the message, the offset of
// its first block and its number of offsets, and returns false to stop.
// None when `blocks` is 0. False when `each` stopped it.
using PullMessageSink =
    std::function<bool(const std::string& message, uint64_t first, size_t count)>;
bool ForEachPullMessage(const PullOrder& order, uint64_t first, uint64_t blocks,
                        const PullMessageSink& each);

// All of them at once.
std::vector<std::string> PullMessages(const PullOrder& order, uint64_t first, uint64_t blocks);

}  // namespace tarnwick::host
