// Which IPv4 addresses a pull may make this PC push to or relay to.
//
// A pull names its requester and its ring itself, so without a rule any
// sender could point the pushes and relays at any host. The rule of
// production (InterfaceAddressPolicy): an address inside the network
// (address and netmask) of one of this PC's own non-loopback IPv4
// interfaces, and never a loopback address or one of this PC's own.
// Tests give the plug-in object a NetworkAddressPolicy instead (127.0.0.0/8,
// say), so that pushes can run on loopback.
//
// Addresses are numbers whose most significant byte is the first dotted
// part. Allows may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/critical_section.h"
#include "platform/interface_addresses.h"
#include "platform/thread_annotations.h"

namespace tarnwick::peer {

// How long a listing of the interfaces is used before it is read again.
inline constexpr uint64_t kInterfaceRefreshMs = 5000;

class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  virtual bool Allows(uint32_t address) = 0;
};

// The production rule over a given listing of interfaces.
bool PeerAddressAllowed(uint32_t address,
                        const std::vector<platform::InterfaceAddressV4>& interfaces);

// The production rule over this PC's interfaces, listed at most every
// kInterfaceRefreshMs. While no listing has succeeded, nothing is allowed.
class InterfaceAddressPolicy final : public AddressPolicy {
 public:
  bool Allows(uint32_t address) override;

 private:
  platform::CriticalSection lock_;
  std::vector<platform::InterfaceAddressV4> interfaces_ TW_GUARDED_BY(lock_);
  uint64_t listed_at_ TW_GUARDED_BY(lock_) = 0;
  bool listed_ TW_GUARDED_BY(lock_) = false;
};

// Every address of one network: (address & netmask) == network.
class NetworkAddressPolicy final : public AddressPolicy {
 public:
  NetworkAddressPolicy(uint32_t network, uint32_t netmask)
      : network_(network & netmask), netmask_(netmask) {}
  bool Allows(uint32_t address) override { return (address & netmask_) == network_; }

 private:
  const uint32_t network_;
  const uint32_t netmask_;
};

}  // namespace tarnwick::peer
