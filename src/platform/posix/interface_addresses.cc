// The IPv4 interface addresses on Linux: getifaddrs.
#include "platform/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnwick::platform {

namespace {

uint32_t AddressOf(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

bool ListInterfaceAddressesV4(std::vector<InterfaceAddressV4>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<InterfaceAddressV4> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can have no address at all, so the null test must come before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    // An address without a mask stands for itself alone.
    const uint32_t netmask =
        entry->ifa_netmask != nullptr ? AddressOf(entry->ifa_netmask) : UINT32_MAX;
    found.push_back(InterfaceAddressV4{AddressOf(entry->ifa_addr), netmask,
                                       (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  // Swapping only here leaves *out untouched when getifaddrs fails; on success its old contents
  // are replaced, even by an empty list.
  out->swap(found);
  return true;
}

bool ListNamedInterfaceAddressesV4(std::vector<NamedInterfaceAddressV4>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<NamedInterfaceAddressV4> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const uint32_t address = AddressOf(entry->ifa_addr);
    const uint32_t netmask =
        entry->ifa_netmask != nullptr ? AddressOf(entry->ifa_netmask) : UINT32_MAX;
    // For an address added without "brd" the system reports none, or the
    // address itself.
    const bool broadcasts =
        (entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
        entry->ifa_broadaddr->sa_family == AF_INET && AddressOf(entry->ifa_broadaddr) != 0 &&
        AddressOf(entry->ifa_broadaddr) != address;
    found.push_back(
        NamedInterfaceAddressV4{entry->ifa_name != nullptr ? entry->ifa_name : "", address, netmask,
                                broadcasts ? AddressOf(entry->ifa_broadaddr) : (address | ~netmask),
                                (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  out->swap(found);
  return true;
}

}  // namespace tarnwick::platform
