// The IPv4 addresses of this PC's network interfaces, with their netmasks
// (getifaddrs; GetAdaptersAddresses on Windows).
#pragma once

#include <cstdint>
#include <string>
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

// One IPv4 address of an interface that is up, with the interface's name
// (Linux: as `ip link` shows it; Windows: the adapter's friendly name, as
// UTF-8) and the address its broadcasts go to (the system's, or the address
// with every bit outside the netmask set).
struct NamedInterfaceAddressV4 {
  std::string name;
  uint32_t address;
  uint32_t netmask;
  uint32_t broadcast;
  bool loopback;
};

// As above, with names and broadcast addresses, in the system's order.
bool ListNamedInterfaceAddressesV4(std::vector<NamedInterfaceAddressV4>* out);

}  // namespace tarnwick::platform
