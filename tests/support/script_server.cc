#include "support/script_server.h"

#include <array>
#include <cstring>
#include <functional>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::test {

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs `io` until `done` or the deadline. On time-out `cancel` runs and the
// operation's handler is waited for, so that nothing stays pending.
bool RunUntil(boost::asio::io_context& io, const bool& done, Clock::time_point deadline,
              const std::function<void()>& cancel) {
  io.restart();
  while (!done) {
    if (io.run_one_until(deadline) == 0) break;
  }
  if (done) return true;
  cancel();
  io.restart();
  while (!done) io.run_one();
  return false;
}

}  // namespace

SocketAddress LoopbackAddress(uint16_t port) {
  SocketAddress address;
  std::memset(&address, 0, sizeof(address));
  address.v4.family = kAddressFamilyIPv4;
  address.v4.port[0] = static_cast<uint8_t>(port >> 8);
  address.v4.port[1] = static_cast<uint8_t>(port);
  address.v4.address[0] = 127;
  address.v4.address[3] = 1;
  return address;
}

uint16_t ClosedLoopbackPort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// ---- ScriptConnection ----

ScriptConnection::ScriptConnection(boost::asio::io_context& io, tcp::socket socket)
    : io_(io), socket_(std::move(socket)) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket_.remote_endpoint(error);
  if (!error) peer_port_ = peer.port();
  socket_.set_option(tcp::no_delay(true), error);
}

ScriptConnection::~ScriptConnection() { Close(); }

bool ScriptConnection::Fill(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::array<char, 65536> chunk;
  while (pending_.size() < count && !ended_) {
    bool done = false;
    boost::system::error_code result;
    size_t got = 0;
    socket_.async_read_some(boost::asio::buffer(chunk),
                            [&](const boost::system::error_code& error, size_t length) {
                              result = error;
                              got = length;
                              done = true;
                            });
    if (!RunUntil(io_, done, deadline, [this] {
          boost::system::error_code ignored;
          socket_.cancel(ignored);
        })) {
      // A cancelled read may still have brought bytes.
      pending_.append(chunk.data(), got);
      return false;
    }
    pending_.append(chunk.data(), got);
    if (result) ended_ = true;
  }
  return pending_.size() >= count;
}

bool ScriptConnection::ReadUpgrade(std::string* head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head->assign(pending_, 0, end + 4);
      pending_.erase(0, end + 4);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ended_) return false;
    if (!Fill(pending_.size() + 1, left)) return false;
  }
}

bool ScriptConnection::ReadExactly(size_t count, std::string* out,
                                   std::chrono::milliseconds timeout) {
  if (!Fill(count, timeout)) return false;
  out->assign(pending_, 0, count);
  pending_.erase(0, count);
  return true;
}

bool ScriptConnection::ReadFrame(ScriptFrame* frame, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!Fill(channel::kFrameHeaderSize, timeout)) return false;
  const channel::FrameHeader header =
      channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(pending_.data()));
  const size_t total = channel::kFrameHeaderSize + header.length;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!Fill(total, std::max(left, std::chrono::milliseconds(0)))) return false;
  frame->header = header;
  frame->bytes.assign(pending_, 0, total);
  frame->payload.assign(pending_, channel::kFrameHeaderSize, header.length);
  pending_.erase(0, total);
  return true;
}

bool ScriptConnection::Quiet(std::chrono::milliseconds quiet) {
  const size_t before = pending_.size();
  Fill(before + 1, quiet);
  return pending_.size() == before;
}

bool ScriptConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    Fill(pending_.size() + 1, left);
  }
  return true;
}

bool ScriptConnection::Write(std::string_view bytes) {
  boost::system::error_code error;
  boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

bool ScriptConnection::WriteHeader(uint32_t fn, uint32_t length, uint64_t id) {
  uint8_t bytes[channel::kFrameHeaderSize];
  channel::EncodeFrameHeader(channel::FrameHeader{fn, length, id}, bytes);
  return Write(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

bool ScriptConnection::WriteFrame(uint32_t fn, uint64_t id, std::string_view body) {
  std::string frame(channel::kFrameHeaderSize, '\0');
  channel::EncodeFrameHeader(channel::FrameHeader{fn, static_cast<uint32_t>(body.size()), id},
                             reinterpret_cast<uint8_t*>(frame.data()));
  frame.append(body);
  return Write(frame);
}

void ScriptConnection::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// ---- ScriptServer ----

ScriptServer::ScriptServer(uint16_t port) : acceptor_(io_), port_(port) { Listen(); }

ScriptServer::~ScriptServer() { StopListening(); }

SocketAddress ScriptServer::address() const { return LoopbackAddress(port_); }

bool ScriptServer::Listen() {
  if (listening_) return true;
  boost::system::error_code error;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(tcp::socket::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  listening_ = true;
  return true;
}

void ScriptServer::StopListening() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  listening_ = false;
}

std::unique_ptr<ScriptConnection> ScriptServer::Accept(std::chrono::milliseconds timeout) {
  if (!listening_) return nullptr;
  tcp::socket socket(io_);
  bool done = false;
  boost::system::error_code result;
  acceptor_.async_accept(socket, [&](const boost::system::error_code& error) {
    result = error;
    done = true;
  });
  const bool in_time = RunUntil(io_, done, Clock::now() + timeout, [this] {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
  });
  if (!in_time || result) return nullptr;
  return std::make_unique<ScriptConnection>(io_, std::move(socket));
}

}  // namespace tarnwick::test
