// udp_server: the plug-in's UDP socket for the peers' discovery and pull
// messages, IPv4 on 0.0.0.0 and the peers' port.
//
// OpenSocket opens and binds the socket and starts the receive loop; it is
// called once, before any Send. Every received datagram is handed to the
// sink's OnDatagram on the I/O context (not the strand), so handlers may
// run on several I/O threads at once and in no fixed order; the sender
// arrives in the Windows layout of SocketAddress.
//
// Send may be called from any thread: it queues a copy on the strand, and
// datagrams leave in the order of the Send calls, one send in flight at a
// time. A failed send is logged and dropped; the ones behind it still leave.
//
// Close (and the destructor) may only run when no I/O thread runs the
// I/O context any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "tarnwick/plugin.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

// One datagram: where it came from or goes to, and its bytes.
struct udp_message {
  boost::asio::ip::udp::endpoint peer;
  std::vector<uint8_t> bytes;
};

class udp_server {
 public:
  // Holds the largest datagram there is; a pull message needs 2331 bytes.
  static constexpr size_t kReceiveBufferSize = 65536;

  // Nothing is opened yet. `sink` receives the datagrams, `logger` the errors.
  udp_server(boost::asio::io_context& io, IFactory* sink, uint16_t port, log::Logger* logger);
  ~udp_server();
  udp_server(const udp_server&) = delete;
  udp_server& operator=(const udp_server&) = delete;

  // Opens and binds the socket and starts receiving. Returns 0 or the
  // error value (logged).
  int OpenSocket();

  // Queues a copy of `length` bytes for `destination`; returns at once.
  void Send(const SocketAddress& destination, const void* bytes, size_t length);

  // Closes the socket and empties the send queue.
  void Close();

  // The port bound, or 0 while not open.
  uint16_t local_port() const;

 private:
  void Receive();
  void OnReceived(const boost::system::error_code& error, size_t length);
  void StartSend();
  void OnSent(const boost::system::error_code& error);

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::udp::socket socket_;
  IFactory* const sink_;
  log::Logger* const logger_;
  const uint16_t port_;

  // On the strand only.
  std::deque<std::shared_ptr<udp_message>> send_queue_;
  std::unique_ptr<uint8_t[]> receive_buffer_;
  boost::asio::ip::udp::endpoint receive_peer_;
};

}  // namespace tarnwick::peer
