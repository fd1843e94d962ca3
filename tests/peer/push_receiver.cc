/*
 * Runs a small HTTP server on a loopback port and records every complete request by connection, so
 * that a test can count, inspect and delay answers. One thread runs the I/O: accepting, reading,
 * splitting the bytes into requests and writing all happen in its handlers, which need no lock
 * among themselves. What the test's thread also reads or sets (the records, counters and mode) is
 * guarded by mutex_, and changed_ wakes waiting tests.
 */
#include "peer/push_receiver.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <deque>
#include <utility>

namespace tarnwick::test {

namespace {

using boost::asio::ip::tcp;

// A head without its end, or a stated body length, beyond these limits closes the connection,
// which bounds what one sender can make the receiver hold.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

const std::string kAnswerBody = R"({"code":"0x0","cmd":"post_file_data"})";
const std::string kAnswerText =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: " +
    std::to_string(kAnswerBody.size()) +
    "\r\n"
    "\r\n" +
    kAnswerBody;

// The value after "Content-Length:" in `head`, or -1.
long ContentLength(const std::string& head) {
  // The name is matched with this exact case. strtol skips the blank after the colon and gives 0
  // if no number follows.
  const std::string name = "Content-Length:";
  const size_t at = head.find(name);
  if (at == std::string::npos) return -1;
  return std::strtol(head.c_str() + at + name.size(), nullptr, 10);
}

}  // namespace

// Used on the I/O thread alone. Each pending handler holds a shared pointer to it, so the chunk
// and the queued writes outlive the operation that uses them.
struct PushReceiver::Connection {
  explicit Connection(tcp::socket s, size_t i) : socket(std::move(s)), index(i) {}
  tcp::socket socket;
  size_t index;
  std::string pending;
  char chunk[kReadChunk];
  size_t held_answers = 0;
  std::deque<std::string> writes;
};

// Port 0 lets the system choose a free one, read back after the bind. The first accept is queued
// before the thread starts, because run() returns at once when there is no work.
PushReceiver::PushReceiver(Mode mode) : acceptor_(io_), mode_(mode) {
  const tcp::endpoint local(boost::asio::ip::address_v4::loopback(), 0);
  acceptor_.open(local.protocol());
  acceptor_.bind(local);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

// Joining must come first: the handlers use the members that are destroyed next.
PushReceiver::~PushReceiver() {
  io_.stop();
  thread_.join();
}

void PushReceiver::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error) return;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry is made on accept, so a connection that sends nothing still counts, and its
      // index stays valid because entries are never removed.
      index = seen_.size();
      seen_.emplace_back();
    }
    changed_.notify_all();
    auto connection = std::make_shared<Connection>(std::move(socket), index);
    open_.push_back(connection);
    ReadMore(connection);
    Accept();
  });
}

void PushReceiver::ReadMore(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(
      boost::asio::buffer(connection->chunk),
      [this, connection](const boost::system::error_code& error, size_t length) {
        if (error) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++closed_count_;
          }
          changed_.notify_all();
          return;
        }
        connection->pending.append(connection->chunk, length);
        TakeRequests(connection);
      });
}

// One read may bring part of a request or several. With a head of 100 bytes, a body of 50 and 180
// bytes pending, 150 are taken and 30 wait for the next read.
void PushReceiver::TakeRequests(const std::shared_ptr<Connection>& connection) {
  for (;;) {
    std::string& pending = connection->pending;
    const size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending.size() > kMaxHead) connection->socket.close();
      break;
    }
    const std::string head = pending.substr(0, end + 4);
    const long length = ContentLength(head);
    if (length < 0 || static_cast<size_t>(length) > kMaxBody) {
      connection->socket.close();
      return;
    }
    if (pending.size() < head.size() + static_cast<size_t>(length)) break;
    ReceivedPush push{head, pending.substr(head.size(), static_cast<size_t>(length))};
    pending.erase(0, head.size() + static_cast<size_t>(length));
    // Copied under the lock together with the record, so the answer can be given without holding
    // it. A mode other than the two tested below leaves the request unanswered.
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_[connection->index].push_back(std::move(push));
      ++request_count_;
      mode = mode_;
    }
    changed_.notify_all();
    if (mode == Mode::kAnswer) {
      Answer(connection);
    } else if (mode == Mode::kHoldAnswers) {
      ++connection->held_answers;
    }
  }
  ReadMore(connection);
}

void PushReceiver::Answer(const std::shared_ptr<Connection>& connection) {
  connection->writes.push_back(kAnswerText);
  // Only one write may run on a socket at a time. A longer queue means one is already running, and
  // its handler will send this answer.
  if (connection->writes.size() == 1) WriteNext(connection);
}

void PushReceiver::WriteNext(const std::shared_ptr<Connection>& connection) {
  boost::asio::async_write(connection->socket, boost::asio::buffer(connection->writes.front()),
                           [this, connection](const boost::system::error_code& error, size_t) {
                             if (error) return;
                             // Popped only on completion, since the running write reads from the
                             // front string; adding at the back of a deque does not move it.
                             connection->writes.pop_front();
                             if (!connection->writes.empty()) WriteNext(connection);
                           });
}

// The mode changes first, so later requests are answered directly. The held ones are answered in a
// posted task, because the connections belong to the I/O thread.
void PushReceiver::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::kAnswer;
  }
  boost::asio::post(io_, [this] {
    for (const auto& connection : open_) {
      for (; connection->held_answers > 0; --connection->held_answers) Answer(connection);
    }
  });
}

size_t PushReceiver::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

size_t PushReceiver::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_count_;
}

size_t PushReceiver::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_count_;
}

std::vector<std::vector<ReceivedPush>> PushReceiver::by_connection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// True at once if the count was already reached, even before the call; false when the limit passes
// first. More than count also satisfies it.
bool PushReceiver::WaitRequests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return request_count_ >= count; });
}

bool PushReceiver::WaitConnections(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
}

}  // namespace tarnwick::test
