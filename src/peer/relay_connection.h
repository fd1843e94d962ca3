// RelayConnection: one TCP connection of a barserver relay, whose every step
// blocks the calling thread for a bounded time.
//
// The connection runs on an I/O context of its own that only the calling
// thread drives: each step starts one asynchronous operation and runs the
// context until the operation completes or its deadline passes. A step
// that runs out of time is cancelled (the socket is closed) and fails with
// boost::asio::error::timed_out, so its error reads like any other failure
// of the step. Every deadline is the step's own limit from its start, but
// never later than the end of the whole exchange (`whole`, counted from
// construction). After a failed step the connection is closed; later steps
// fail at once.
//
// Not thread-safe: one thread makes all calls.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tarnwick::peer {

class RelayConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RelayConnection(std::chrono::milliseconds whole);
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Opens a socket of the endpoint's family and connects it, within `limit`.
  boost::system::error_code Connect(const boost::asio::ip::tcp::endpoint& server,
                                    std::chrono::milliseconds limit);
  // Writes all of `bytes`; each write of a part must be taken within `idle`.
  boost::system::error_code WriteAll(std::string_view bytes, std::chrono::milliseconds idle);
  // Appends what arrives next (1 to `most` bytes) to `*into`, within `idle`.
  // The end of the stream is boost::asio::error::eof.
  boost::system::error_code ReadSome(std::vector<char>* into, std::size_t most,
                                     std::chrono::milliseconds idle);
  void Close();

 private:
  // Runs the operation `start` begins (it is handed a completion) until it
  // completes, or cancels it at `limit` from now (or the whole's end).
  template <typename Start>
  boost::system::error_code Run(std::chrono::milliseconds limit, std::size_t* bytes, Start start);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  const Clock::time_point whole_end_;
};

}  // namespace tarnwick::peer
