/*
 * Measures how fast one TCP connection within this process carries a given number of bytes. The
 * function connects a socket to its own listener, then a second thread writes while the calling
 * thread reads and counts. The two loops share a deadline and the connection, nothing else. A
 * failed connection or a short count is reported in the result's error text.
 */
#include "bench/tcp_stream.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::bench {

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The size of each write and read: large, as a bulk sender uses.
constexpr size_t kBufferBytes = size_t{1} << 20;

}  // namespace

StreamResult MeasureLoopbackStream(uint64_t bytes, std::chrono::milliseconds limit) {
  StreamResult result;
  boost::asio::io_context io;
  boost::system::error_code error;
  tcp::acceptor acceptor(io);
  // Port 0 lets the system choose a free port, which local_endpoint supplies for the connect
  // below.
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(1, error);
  tcp::socket sending(io);
  // One thread can connect before it accepts, because the system completes the handshake for a
  // listening socket and queues the connection.
  if (!error) sending.connect(acceptor.local_endpoint(error), error);
  tcp::socket receiving(io);
  if (!error) acceptor.accept(receiving, error);
  if (error) {
    result.error = "loopback connection: " + error.message();
    return result;
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  std::thread sender([&sending, bytes, deadline] {
    std::vector<uint8_t> buffer(kBufferBytes, 0x5A);
    uint64_t sent = 0;
    boost::system::error_code write_error;
    while (sent < bytes && !write_error && Clock::now() < deadline) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - sent));
      // Writes the whole chunk unless an error occurs, and returns the bytes written even then, so
      // `sent` stays exact.
      sent += boost::asio::write(sending, boost::asio::buffer(buffer.data(), chunk), write_error);
    }
    // Tells the reader that no more bytes come: if the sender stops early, read_some ends with an
    // error instead of waiting.
    sending.shutdown(tcp::socket::shutdown_send, write_error);
  });

  std::vector<uint8_t> buffer(kBufferBytes);
  while (result.bytes < bytes && Clock::now() < deadline) {
    const size_t got = receiving.read_some(boost::asio::buffer(buffer), error);
    result.bytes += got;
    if (error) break;
  }
  // Taken before the close and the join, so that tearing down does not count as transfer time.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing the receiving end unblocks a sender that is still writing.
  receiving.close(error);
  sender.join();
  if (result.bytes < bytes) {
    result.error = "the stream carried " + std::to_string(result.bytes) + " of " +
                   std::to_string(bytes) + " bytes within the time limit";
  }
  return result;
}

}  // namespace tarnwick::bench
