/*
 * Recognises the peers' datagrams and works out where a pull goes next. The two Is functions check
 * length and magic before anything else is read, and PullMessage's accessors rely on that check,
 * having none of their own. AdvanceRelay joins the ring functions: it takes the next position,
 * writes it into the message and returns that peer's address.
 */
#include "peer/peer_messages.h"

#include <cstring>

#include "channel/byte_order.h"

namespace tarnwick::peer {

uint32_t DatagramMagic(const uint8_t* bytes, size_t length) {
  return length < kMagicLength ? 0 : channel::LoadLittle32(bytes);
}

bool IsOwnDiscovery(const uint8_t* bytes, size_t length, uint32_t discovery_value) {
  // The length test comes first and keeps the load at the group offset inside the datagram.
  return length == kDiscoveryLength && DatagramMagic(bytes, length) == kDiscoveryMagic &&
         channel::LoadLittle32(bytes + kDiscoveryGroupOffset) == discovery_value;
}

bool IsPullMessage(const uint8_t* bytes, size_t length) {
  if (length <= kPullFixedLength || DatagramMagic(bytes, length) != kPullMagic) return false;
  const size_t n = bytes[kPullCountOffset];
  const size_t m = bytes[kPullRingSizeOffset];
  // With 2 offsets and 3 ring positions the length must be 36 + 16 + 3 = 55.
  return length == kPullFixedLength + kPullOffsetSize * n + m;
}

uint16_t PullMessage::push_port() const {
  return channel::LoadLittle16(bytes_.data() + kPullPushPortOffset);
}

uint32_t PullMessage::requester() const {
  return channel::LoadLittle32(bytes_.data() + kPullRequesterOffset);
}

int64_t PullMessage::offset(size_t index) const {
  return static_cast<int64_t>(channel::LoadLittle64(bytes_.data() + offset_at(index)));
}

// The ring starts where an offset after the last one would be: at 52 when there are 2 offsets.
uint8_t PullMessage::ring(size_t index) const { return bytes_[offset_at(offset_count()) + index]; }

void PullMessage::MarkServed(size_t index) {
  channel::StoreLittle64(bytes_.data() + offset_at(index), static_cast<uint64_t>(kServedOffset));
}

std::optional<uint8_t> NextHop(uint8_t hop, uint8_t origin, uint8_t ring_size) {
  // Without a ring, or with an index past it, no position would ever be the
  // origin: such a pull would go round without end.
  if (ring_size == 0 || origin >= ring_size || hop >= ring_size) return std::nullopt;
  // In a ring of 3 with origin 1, hop 1 gives 2, hop 2 wraps to 0, and hop 0 ends the relay
  // because 1 is the origin.
  const uint8_t next = hop + 1 == ring_size ? 0 : static_cast<uint8_t>(hop + 1);
  if (next == origin) return std::nullopt;
  return next;
}

// For example, 0x11223344 with ring byte 0x55 gives 0x11223355.
uint32_t RingAddress(uint32_t requester, uint8_t ring_byte) {
  return (requester & 0xFFFFFF00u) | ring_byte;
}

std::optional<uint32_t> AdvanceRelay(PullMessage* message) {
  const std::optional<uint8_t> next =
      NextHop(message->hop(), message->origin(), message->ring_size());
  if (!next) return std::nullopt;
  // Changed after the check above, so a pull that ends here keeps its hop index.
  message->set_hop(*next);
  return RingAddress(message->requester(), message->ring(*next));
}

SocketAddress Ipv4SocketAddress(uint32_t address, uint16_t port) {
  SocketAddress out;
  std::memset(&out, 0, sizeof out);
  // Port and address go out most significant byte first, unlike the integers of the datagrams:
  // port 48715 is stored as 0xBE, 0x4B.
  out.v4.family = kAddressFamilyIPv4;
  out.v4.port[0] = static_cast<uint8_t>(port >> 8);
  out.v4.port[1] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; ++i) out.v4.address[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  return out;
}

}  // namespace tarnwick::peer
