// The IPv4 addresses of this PC's network interfaces, with their netmasks
// (getifaddrs; GetAdaptersAddresses on Windows).
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick::platform {

// Addresses and masks as numbers: the most significant byte is the first
// dotted part (192.168.1.20 is 0xC0A80114).
struct InterfaceAddressV4 {
  uint32_t address;
  uint32_t netmask;
  bool loopback;  // the interface is a loopback one
};

// Replaces `*out` with one entry per IPv4 address of every interface that is
// up. False, and `*out` left alone, when the system cannot list them.
bool ListInterfaceAddressesV4(std::vector<InterfaceAddressV4>* out);

}  // namespace tarnwick::platform
