#include "peer/datagram_port.h"

#include <boost/asio/ip/address_v4.hpp>

namespace tarnwick::test {

namespace {

using boost::asio::ip::udp;

constexpr size_t kLargestDatagram = 65536;

}  // namespace

DatagramPort::DatagramPort() : socket_(io_) {
  const udp::endpoint local(boost::asio::ip::address_v4::loopback(), 0);
  socket_.open(local.protocol());
  socket_.bind(local);
  port_ = socket_.local_endpoint().port();
}

void DatagramPort::SendTo(uint16_t port, const std::string& bytes) {
  socket_.send_to(boost::asio::buffer(bytes),
                  udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

std::optional<std::string> DatagramPort::Receive(std::chrono::milliseconds limit) {
  std::string buffer(kLargestDatagram, '\0');
  udp::endpoint sender;
  bool done = false;
  size_t received = 0;
  socket_.async_receive_from(boost::asio::buffer(buffer), sender,
                             [&](const boost::system::error_code& error, size_t length) {
                               done = !error;
                               received = length;
                             });
  // The previous call's run leaves the context stopped, and without a restart run_for would return
  // at once.
  io_.restart();
  io_.run_for(limit);
  if (!io_.stopped()) {
    // Nothing came: the receive is cancelled and its handler awaited.
    socket_.cancel();
    // The handler writes to locals of this call, so it has to finish before they go out of scope.
    io_.restart();
    io_.run();
  }
  // An empty datagram also sets done, so it is returned as an empty string and not as nothing.
  if (!done) return std::nullopt;
  buffer.resize(received);
  return buffer;
}

}  // namespace tarnwick::test
