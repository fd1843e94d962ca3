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

std::string Utf8Of(const wchar_t* text) {
  if (text == nullptr || *text == 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

// Every IPv4 address of the adapters that are up; false when the system
// cannot list them.
bool ListAdapters(bool names, std::vector<NamedInterfaceAddressV4>* out) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      (names ? 0 : GAA_FLAG_SKIP_FRIENDLY_NAME);
  ULONG size = kFirstBufferSize;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls; each overflow says the size it needs.
  for (int attempt = 0; attempt < kAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new unsigned char[size]);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  std::vector<NamedInterfaceAddressV4> found;
  if (result == ERROR_NO_DATA) {
    out->swap(found);
    return true;
  }
  if (result != NO_ERROR) return false;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    const std::string name = names ? Utf8Of(adapter->FriendlyName) : std::string();
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      const uint32_t number = ntohl(in->sin_addr.s_addr);
      const uint32_t netmask = MaskOf(unicast->OnLinkPrefixLength);
      found.push_back(NamedInterfaceAddressV4{name, number, netmask, number | ~netmask, loopback});
    }
  }
  out->swap(found);
  return true;
}

}  // namespace

bool ListInterfaceAddressesV4(std::vector<InterfaceAddressV4>* out) {
  std::vector<NamedInterfaceAddressV4> named;
  if (!ListAdapters(false, &named)) return false;
  std::vector<InterfaceAddressV4> found;
  for (const NamedInterfaceAddressV4& entry : named) {
    found.push_back(InterfaceAddressV4{entry.address, entry.netmask, entry.loopback});
  }
  out->swap(found);
  return true;
}

bool ListNamedInterfaceAddressesV4(std::vector<NamedInterfaceAddressV4>* out) {
  return ListAdapters(true, out);
}

}  // namespace tarnwick::platform
