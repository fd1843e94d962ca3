#include "support/script_server.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/write.hpp>

namespace tarnwick::test {

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;

// What a call and its operation's handler share. The handler may come after
// the call has given up on it, so it writes nowhere else.
struct Outcome {
  bool done = false;
  boost::system::error_code error;
  size_t length = 0;
  std::string bytes;                    // a read's buffer, or what a write sends
  std::optional<tcp::socket> accepted;  // an accept's new socket
};

auto TransferDone(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](const boost::system::error_code& error, size_t length) {
    outcome->error = error;
    outcome->length = length;
    outcome->done = true;
  };
}

void RunUntil(boost::asio::io_context& io, const Outcome& outcome, Clock::time_point deadline) {
  // A context that ran out of work stays stopped and would run nothing more without this.
  io.restart();
  while (!outcome.done) {
    // Zero means that time is up or no work is left. One handler need not finish the operation,
    // since async_write may take several steps.
    if (io.run_one_until(deadline) == 0) break;
  }
}

// Runs the context until the operation is done or the deadline has passed;
// then `cancel` runs and the handler is waited for, kCancelWait at most (it
// may still bring a result). True when the operation finished in time. A
// handler that has not come by the end marks the context stuck.
bool Await(ScriptContext* context, const Outcome& outcome, Clock::time_point deadline,
           const std::function<void()>& cancel) {
  RunUntil(context->io, outcome, deadline);
  if (outcome.done) return true;
  cancel();
  RunUntil(context->io, outcome, Clock::now() + kCancelWait);
  if (!outcome.done) context->stuck = true;
  return false;
}

// Never negative, and cut to whole milliseconds: 0.9 ms left counts as 0.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace

SocketAddress LoopbackAddress(uint16_t port) {
  SocketAddress address;
  std::memset(&address, 0, sizeof(address));
  address.v4.family = kAddressFamilyIPv4;
  // High byte first: port 8080 (0x1F90) is stored as 0x1F, 0x90.
  address.v4.port[0] = static_cast<uint8_t>(port >> 8);
  address.v4.port[1] = static_cast<uint8_t>(port);
  address.v4.address[0] = 127;
  address.v4.address[3] = 1;
  return address;
}

uint16_t ClosedLoopbackPort() {
  // Below the systems' ephemeral ranges (Linux from 32768, Windows from
  // 49152): a port the system hands out for port 0 or for an outgoing
  // connection could be taken by another test before this one listens on
  // it again, and these ports are never handed out.
  constexpr uint16_t kLowest = 20000;
  constexpr uint16_t kHighest = 32767;
  boost::asio::io_context io;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<uint32_t> ports(kLowest, kHighest);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<uint16_t>(ports(pick));
    tcp::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    if (!error) return port;
  }
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// ---- ScriptConnection ----

ScriptConnection::ScriptConnection(ScriptContext* context, tcp::socket socket)
    : context_(context), socket_(std::move(socket)) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket_.remote_endpoint(error);
  if (!error) peer_port_ = peer.port();
  socket_.set_option(tcp::no_delay(true), error);
}

ScriptConnection::~ScriptConnection() { Close(); }

// For an operation whose handler never came: broken_ keeps later calls from starting another on
// this socket.
void ScriptConnection::GiveUp() {
  broken_ = true;
  Close();
}

// Gathers until pending_ holds `count` bytes and removes none, so what came before a timeout or
// the peer's end is still there for the next call. A read may bring more than was asked for.
bool ScriptConnection::Fill(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pending_.size() < count && !ended_ && !broken_) {
    auto read = std::make_shared<Outcome>();
    read->bytes.resize(kReadChunk);
    socket_.async_read_some(boost::asio::buffer(read->bytes), TransferDone(read));
    const bool in_time = Await(context_, *read, deadline, [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
    if (!read->done) {
      GiveUp();
      return false;
    }
    // A cancelled read may still have brought bytes.
    pending_.append(read->bytes.data(), read->length);
    // Leaving here keeps the error of a read cancelled by the time limit from being taken for the
    // end of the stream.
    if (!in_time) break;
    if (read->error) ended_ = true;
  }
  return pending_.size() >= count;
}

bool ScriptConnection::ReadUpgrade(std::string* head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head includes its blank line; bytes behind it stay in pending_ for the next read.
      head->assign(pending_, 0, end + 4);
      pending_.erase(0, end + 4);
      return true;
    }
    const auto left = Left(deadline);
    if (left.count() == 0 || ended_) return false;
    // One byte more than is held makes Fill read at least once; the search then runs again over
    // all of pending_.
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

// Takes nothing from pending_ until the whole frame is there, so after a timeout the call can be
// repeated from the frame's start. Both waits share one deadline.
bool ScriptConnection::ReadFrame(ScriptFrame* frame, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!Fill(channel::kFrameHeaderSize, timeout)) return false;
  const channel::FrameHeader header =
      channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(pending_.data()));
  const size_t total = channel::kFrameHeaderSize + header.length;
  if (!Fill(total, Left(deadline))) return false;
  frame->header = header;
  frame->bytes.assign(pending_, 0, total);
  frame->payload.assign(pending_, channel::kFrameHeaderSize, header.length);
  pending_.erase(0, total);
  return true;
}

bool ScriptConnection::Quiet(std::chrono::milliseconds quiet) {
  if (broken_) return false;
  const size_t before = pending_.size();
  Fill(before + 1, quiet);
  // Only new bytes break the quiet: those already held do not count, and neither does the peer
  // closing, which adds none.
  return !broken_ && pending_.size() == before;
}

bool ScriptConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_) {
    const auto left = Left(deadline);
    if (left.count() == 0 || broken_) return false;
    Fill(pending_.size() + 1, left);
  }
  return true;
}

bool ScriptConnection::Write(std::string_view bytes) {
  if (broken_) return false;
  auto write = std::make_shared<Outcome>();
  // The operation sends from this copy, since the caller's bytes may be gone before a late handler
  // comes.
  write->bytes.assign(bytes);
  boost::asio::async_write(socket_, boost::asio::buffer(write->bytes), TransferDone(write));
  Await(context_, *write, Clock::now() + kScriptWait, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  if (!write->done) GiveUp();
  // Await's answer is not used: a write that finished while being cancelled still counts as sent.
  // False does not mean that nothing went out.
  return write->done && !write->error;
}

// Sends `length` as given, with no payload: the body can follow in pieces through Write, or not at
// all.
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

void ScriptConnection::Reset() {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of an
  // orderly end, so it must be set first.
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

// ---- ScriptServer ----

ScriptServer::ScriptServer(uint16_t port, int backlog)
    : context_(std::make_unique<ScriptContext>()),
      acceptor_(context_->io),
      port_(port),
      backlog_(backlog) {
  // A failure is not reported here; it shows in Accept, which returns null while listening_ is
  // false.
  Listen();
}

ScriptServer::~ScriptServer() {
  StopListening();
  // Destroying the context would wait for the operation that never finished;
  // the test has failed already, so the context is left behind.
  if (context_->stuck) static_cast<void>(context_.release());
}

SocketAddress ScriptServer::address() const { return LoopbackAddress(port_); }

bool ScriptServer::Listen() {
  if (listening_) return true;
  boost::system::error_code error;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
  acceptor_.open(endpoint.protocol(), error);
  // Allows binding the port again while earlier connections on it are still in TIME_WAIT.
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(backlog_, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  // Replaces a port of 0 with the one the system chose, so that Listen after StopListening asks
  // for the same port again.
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
  auto accept = std::make_shared<Outcome>();
  acceptor_.async_accept([accept](const boost::system::error_code& error, tcp::socket socket) {
    accept->error = error;
    if (!error) accept->accepted.emplace(std::move(socket));
    accept->done = true;
  });
  Await(context_.get(), *accept, Clock::now() + timeout, [this] {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
  });
  // The accept is still outstanding, so the acceptor is closed; Accept returns null from then on
  // until Listen succeeds.
  if (!accept->done) {
    StopListening();
    return nullptr;
  }
  // One that came while the wait was being cancelled counts too.
  if (accept->error) return nullptr;
  return std::make_unique<ScriptConnection>(context_.get(), std::move(*accept->accepted));
}

}  // namespace tarnwick::test
