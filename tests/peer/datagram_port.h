// DatagramPort: a UDP socket of a test on 127.0.0.1 (any free port) that
// sends datagrams and waits, bounded, for the next one to arrive. Used by
// one thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::test {

class DatagramPort {
 public:
  DatagramPort();
  DatagramPort(const DatagramPort&) = delete;
  DatagramPort& operator=(const DatagramPort&) = delete;

  uint16_t port() const { return port_; }

  void SendTo(uint16_t port, const std::string& bytes);
  // The next datagram, or nothing when none comes within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  uint16_t port_ = 0;
};

}  // namespace tarnwick::test
