// SocketAddress: a socket address in the Windows system layout (sockaddr_in,
// sockaddr_in6), the same bytes on every platform, so that it can cross the
// interface and be handed to the host as it stands.
//
//   IPv4 (16 bytes): u16 family 2, port (network order), 4-byte address, 8 zero bytes
//   IPv6 (28 bytes): u16 family 23, port (network order), u32 flow information,
//                    16-byte address, u32 scope id
//
// The family values are Windows' on every platform (Linux's AF_INET6 is 10);
// code that converts from a system address maps them. Read `family` through
// either member: both views begin with the same fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

inline constexpr uint16_t kAddressFamilyIPv4 = 2;
inline constexpr uint16_t kAddressFamilyIPv6 = 23;

struct SocketAddressV4 {
  uint16_t family;      // kAddressFamilyIPv4
  uint8_t port[2];      // most significant byte first
  uint8_t address[4];   // first dotted part first
  uint8_t zero[8];
};

struct SocketAddressV6 {
  uint16_t family;      // kAddressFamilyIPv6
  uint8_t port[2];      // most significant byte first
  uint32_t flow_info;
  uint8_t address[16];  // network order
  uint32_t scope_id;
};

union SocketAddress {
  SocketAddressV4 v4;
  SocketAddressV6 v6;
};

static_assert(offsetof(SocketAddressV4, family) == 0);
static_assert(offsetof(SocketAddressV4, port) == 2);
static_assert(offsetof(SocketAddressV4, address) == 4);
static_assert(offsetof(SocketAddressV4, zero) == 8);
static_assert(sizeof(SocketAddressV4) == 16);

static_assert(offsetof(SocketAddressV6, family) == 0);
static_assert(offsetof(SocketAddressV6, port) == 2);
static_assert(offsetof(SocketAddressV6, flow_info) == 4);
static_assert(offsetof(SocketAddressV6, address) == 8);
static_assert(offsetof(SocketAddressV6, scope_id) == 24);
static_assert(sizeof(SocketAddressV6) == 28);

static_assert(sizeof(SocketAddress) == 28);
static_assert(alignof(SocketAddress) == 4);

}  // namespace tarnwick
