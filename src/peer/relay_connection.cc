#include "peer/relay_connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <optional>

namespace tarnwick::peer {

namespace {

using boost::system::error_code;

// The completion of every step: it records the outcome on the caller's
// frame, which outlives it (Run drains the context before it returns).
struct StepDone {
  std::optional<error_code>* outcome;
  std::size_t* bytes;

  void operator()(const error_code& error) const { *outcome = error; }
  void operator()(const error_code& error, std::size_t n) const {
    *outcome = error;
    if (bytes != nullptr) *bytes = n;
  }
};

}  // namespace

RelayConnection::RelayConnection(std::chrono::milliseconds whole)
    : socket_(io_), whole_end_(Clock::now() + whole) {}

template <typename Start>
error_code RelayConnection::Run(std::chrono::milliseconds limit, std::size_t* bytes,
                                Start start) {
  if (!socket_.is_open()) return boost::asio::error::bad_descriptor;
  const Clock::time_point deadline = std::min(Clock::now() + limit, whole_end_);
  std::optional<error_code> outcome;
  start(StepDone{&outcome, bytes});
  io_.restart();
  // Returns when the operation's completion has run (no work is left) or at
  // the deadline.
  io_.run_until(deadline);
  if (outcome && !*outcome) return error_code();
  if (outcome) {
    Close();
    return *outcome;
  }
  // Out of time: the operation is cancelled, and its completion must still
  // run before the frame it points into goes away. Cancel before closing:
  // under wine the close alone leaves a pending send pending.
  error_code ignored;
  socket_.cancel(ignored);
  Close();
  io_.restart();
  io_.run();
  return boost::asio::error::timed_out;
}

error_code RelayConnection::Connect(const boost::asio::ip::tcp::endpoint& server,
                                    std::chrono::milliseconds limit) {
  error_code error;
  socket_.open(server.protocol(), error);
  if (error) return error;
  return Run(limit, nullptr, [this, &server](StepDone done) { socket_.async_connect(server, done); });
}

error_code RelayConnection::WriteAll(std::string_view bytes, std::chrono::milliseconds idle) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    const error_code error = Run(idle, &written, [this, bytes](StepDone done) {
      socket_.async_write_some(boost::asio::buffer(bytes.data(), bytes.size()), done);
    });
    if (error) return error;
    bytes.remove_prefix(written);
  }
  return error_code();
}

error_code RelayConnection::ReadSome(std::vector<char>* into, std::size_t most,
                                     std::chrono::milliseconds idle) {
  const std::size_t have = into->size();
  into->resize(have + most);
  std::size_t got = 0;
  const error_code error = Run(idle, &got, [this, into, have, most](StepDone done) {
    socket_.async_read_some(boost::asio::buffer(into->data() + have, most), done);
  });
  into->resize(have + got);
  return error;
}

void RelayConnection::Close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tarnwick::peer
