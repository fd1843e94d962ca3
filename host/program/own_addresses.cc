#include "host/program/own_addresses.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick::host {

bool IsOwnAddress(uint32_t address) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code error;
  socket.open(boost::asio::ip::udp::v4(), error);
  if (error) return false;
  // Port 0: any free one; only the address decides.
  socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(address), 0), error);
  return !error;
}

std::vector<uint32_t> WithoutOwnAddresses(const std::vector<uint32_t>& peers) {
  std::vector<uint32_t> others;
  for (uint32_t peer : peers) {
    if (!IsOwnAddress(peer)) others.push_back(peer);
  }
  return others;
}

}  // namespace tarnwick::host
