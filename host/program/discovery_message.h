// The discovery exchange between PCs: what a host broadcasts to find the
// PCs of its group, and which answers count as a peer's.
//
// The message is 28 bytes: "disc", 20 zero bytes (peers do not read them),
// the group value as a little-endian u32 at 24. A plug-in answers it with
// the 4 bytes "disc", sent from its peer port to the message's sender, when
// the group value equals its discovery value (bytes 20 to 23 of the host
// record, little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::host {

inline constexpr size_t kDiscoveryBytes = 28;
inline constexpr size_t kHostRecordBytes = 24;

std::string DiscoveryMessage(uint32_t group);

// The host record that makes a plug-in answer the group's discovery
// messages: zero but for the group value at 20.
std::string GroupHostRecord(uint32_t group);

// Where answers may come from. Addresses are IPv4 numbers, first dotted
// part most significant.
struct DiscoveryScope {
  uint32_t subnet = 0;        // the /24 network of the interface, last part 0
  std::vector<uint32_t> own;  // every address of this PC, and the broadcast one
  uint16_t peer_port = 0;     // where the peers' plug-ins listen
};

// True when `bytes` from `sender`:`port` is a peer's answer: exactly "disc",
// from the peer port, from inside the scope's /24 network (a pull names its
// peers by their last dotted part only), from none of this PC's addresses
// (its own plug-in answers too) and not from the network's address.
bool IsPeerAnswer(std::string_view bytes, uint32_t sender, uint16_t port,
                  const DiscoveryScope& scope);

}  // namespace tarnwick::host
