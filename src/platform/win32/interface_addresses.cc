// The IPv4 interface addresses on Windows: GetAdaptersAddresses.
#include "platform/interface_addresses.h"

// iphlpapi.h needs the types of the socket headers before it.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <memory>

namespace tarnwick::platform {

namespace {

// Enough for the adapters of most PCs; the call says when it needs more.
constexpr ULONG kFirstBufferSize = 16384;
constexpr int kAttempts = 4;

uint32_t MaskOf(ULONG prefix_length) {
  if (prefix_length == 0) return 0;
  if (prefix_length >= 32) return UINT32_MAX;
  return UINT32_MAX << (32 - prefix_length);
}

}  // namespace

bool ListInterfaceAddressesV4(std::vector<InterfaceAddressV4>* out) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = kFirstBufferSize;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls; each overflow says the size it needs.
  for (int attempt = 0; attempt < kAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new unsigned char[size]);
    result = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  std::vector<InterfaceAddressV4> found;
  if (result == ERROR_NO_DATA) {
    out->swap(found);
    return true;
  }
  if (result != NO_ERROR) return false;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      found.push_back(InterfaceAddressV4{ntohl(in->sin_addr.s_addr),
                                         MaskOf(unicast->OnLinkPrefixLength), loopback});
    }
  }
  out->swap(found);
  return true;
}

}  // namespace tarnwick::platform
