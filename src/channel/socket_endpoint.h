// Conversions between the interface's SocketAddress (Windows layout, the
// same bytes everywhere) and Asio's endpoints.
//
// A SocketAddress of another family than IPv4 or IPv6 becomes the IPv4
// address 0.0.0.0, port 0, which nothing can connect to.
#pragma once

#include <cstdint>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "tarnwick/socket_address.h"

namespace tarnwick::channel {

// The port is stored high byte first: bytes 0x1F 0x90 give 8080. It is read through v4 for IPv6
// addresses too, so both layouts must keep the port at the same offset.
inline uint16_t PortOf(const SocketAddress& address) {
  return static_cast<uint16_t>((address.v4.port[0] << 8) | address.v4.port[1]);
}

inline boost::asio::ip::address AddressOf(const SocketAddress& address) {
  if (address.v4.family == kAddressFamilyIPv4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.v4.address, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (address.v6.family == kAddressFamilyIPv6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.v6.address, bytes.size());
    // A link-local IPv6 address is ambiguous without its interface, so the scope id travels with
    // it.
    return boost::asio::ip::address_v6(bytes, address.v6.scope_id);
  }
  return boost::asio::ip::address_v4::any();
}

// Endpoint is boost::asio::ip::tcp::endpoint or udp::endpoint.
template <typename Endpoint>
Endpoint ToEndpoint(const SocketAddress& address) {
  // AddressOf replaces the address alone; without this test an unknown family would keep whatever
  // its port bytes hold.
  if (address.v4.family != kAddressFamilyIPv4 && address.v6.family != kAddressFamilyIPv6) {
    return Endpoint(boost::asio::ip::address_v4::any(), 0);
  }
  return Endpoint(AddressOf(address), PortOf(address));
}

inline SocketAddress MakeSocketAddress(const boost::asio::ip::address& ip, uint16_t port) {
  SocketAddress out;
  // Clears the bytes that the chosen family does not set, so that equal endpoints give equal
  // bytes.
  std::memset(&out, 0, sizeof(out));
  // An IPv4-mapped IPv6 address is not v4 to Asio and is stored as IPv6.
  if (ip.is_v4()) {
    out.v4.family = kAddressFamilyIPv4;
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(out.v4.address, bytes.data(), bytes.size());
  } else {
    out.v6.family = kAddressFamilyIPv6;
    const auto v6 = ip.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(out.v6.address, bytes.data(), bytes.size());
    out.v6.scope_id = static_cast<uint32_t>(v6.scope_id());
  }
  // Written through v4 for both families, the counterpart of PortOf.
  out.v4.port[0] = static_cast<uint8_t>(port >> 8);
  out.v4.port[1] = static_cast<uint8_t>(port);
  return out;
}

template <typename Endpoint>
SocketAddress FromEndpoint(const Endpoint& endpoint) {
  return MakeSocketAddress(endpoint.address(), endpoint.port());
}

}  // namespace tarnwick::channel
