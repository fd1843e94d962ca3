// The peers' datagrams on UDP port 48715: the discovery message, the pull
// message and their replies. All integers are little-endian.
//
// Discovery, exactly 28 bytes: "disc", 20 bytes not read, u32 group value.
// It is answered with "disc" when the group value is this PC's discovery
// value (bytes 20 to 23 of the host record; 0 until there is one).
//
// Pull, exactly 36 + 8n + m bytes and more than 36:
//   0   4   "pull"
//   4   2   not read
//   6   2   u16 push port: the requester's HTTP server
//   8   4   u32 requester IPv4 address (most significant byte = first dotted part)
//   12  20  disk key
//   32  1   n, the number of offsets
//   33  1   m, the number of ring positions
//   34  1   origin index: the ring position at which relaying stops
//   35  1   hop index: the ring position of the peer receiving this copy
//   36  8n  i64 block offsets; negative = served already by an earlier peer
//   36+8n m last dotted part of each ring position's address (the first three
//           parts are the requester's)
// It is answered with "RePu".
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/disk_descriptor.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::peer {

inline constexpr uint16_t kPeerPort = 48715;

inline constexpr uint32_t kDiscoveryMagic = 0x63736964;  // "disc"
inline constexpr uint32_t kPullMagic = 0x6C6C7570;       // "pull"
inline constexpr uint32_t kPullReplyMagic = 0x75506552;  // "RePu"
inline constexpr size_t kMagicLength = 4;

inline constexpr size_t kDiscoveryLength = 28;
inline constexpr size_t kDiscoveryGroupOffset = 24;

inline constexpr size_t kPullPushPortOffset = 6;
inline constexpr size_t kPullRequesterOffset = 8;
inline constexpr size_t kPullDiskKeyOffset = 12;
inline constexpr size_t kPullCountOffset = 32;
inline constexpr size_t kPullRingSizeOffset = 33;
inline constexpr size_t kPullOriginOffset = 34;
inline constexpr size_t kPullHopOffset = 35;
inline constexpr size_t kPullFixedLength = 36;
inline constexpr size_t kPullOffsetSize = 8;

// An offset that an earlier peer has served.
inline constexpr int64_t kServedOffset = -1;

// The first four bytes as a u32; 0 (no magic) for a shorter datagram.
uint32_t DatagramMagic(const uint8_t* bytes, size_t length);

// A discovery message of this PC's group.
bool IsOwnDiscovery(const uint8_t* bytes, size_t length, uint32_t discovery_value);

// A pull message whose length agrees with its counts.
bool IsPullMessage(const uint8_t* bytes, size_t length);

// A copy of a pull message that the handler marks and passes on.
class PullMessage {
 public:
  // Requires IsPullMessage(bytes, length).
  PullMessage(const uint8_t* bytes, size_t length) : bytes_(bytes, bytes + length) {}

  uint16_t push_port() const;
  uint32_t requester() const;
  const uint8_t* disk_key() const { return bytes_.data() + kPullDiskKeyOffset; }
  uint8_t offset_count() const { return bytes_[kPullCountOffset]; }
  uint8_t ring_size() const { return bytes_[kPullRingSizeOffset]; }
  uint8_t origin() const { return bytes_[kPullOriginOffset]; }
  uint8_t hop() const { return bytes_[kPullHopOffset]; }
  // Requires index < offset_count() (ring_size() for ring()).
  int64_t offset(size_t index) const;
  uint8_t ring(size_t index) const;

  void MarkServed(size_t index);
  void set_hop(uint8_t hop) { bytes_[kPullHopOffset] = hop; }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  size_t offset_at(size_t index) const { return kPullFixedLength + kPullOffsetSize * index; }

  std::vector<uint8_t> bytes_;
};

// The hop index of the copy the next peer gets: one higher, 0 after the last
// position. Nothing when the pull goes no further: there is no ring (m 0),
// the origin or the hop index lies outside the ring, or the next position is
// the origin.
std::optional<uint8_t> NextHop(uint8_t hop, uint8_t origin, uint8_t ring_size);

// The address with the requester's first three dotted parts and `ring_byte`.
uint32_t RingAddress(uint32_t requester, uint8_t ring_byte);

// Moves `message` on to the next ring position (NextHop) and returns the
// address of the peer there; nothing, and the message unchanged, when it
// goes no further.
std::optional<uint32_t> AdvanceRelay(PullMessage* message);

// An IPv4 SocketAddress.
SocketAddress Ipv4SocketAddress(uint32_t address, uint16_t port);

}  // namespace tarnwick::peer
