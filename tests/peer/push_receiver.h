// PushReceiver: a small HTTP server of the tests on 127.0.0.1 that takes the
// plug-in's pushes and keeps every request exactly as it came (head bytes and
// body bytes), by connection, in arrival order.
//
// Its mode says how it answers: at once (200 with a JSON body), only after
// Release (answers held until then, in order), or never. A request's body is
// as long as the number after "Content-Length:" says; a request over 1 MiB
// or a head over 16 KiB closes its connection.
//
// The server runs on a thread of its own until it is destroyed; the
// accessors may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

struct ReceivedPush {
  std::string head;  // through the blank line
  std::string body;
};

class PushReceiver {
 public:
  enum class Mode { kAnswer, kHoldAnswers, kNeverAnswer };

  explicit PushReceiver(Mode mode = Mode::kAnswer);
  ~PushReceiver();
  PushReceiver(const PushReceiver&) = delete;
  PushReceiver& operator=(const PushReceiver&) = delete;

  uint16_t port() const { return port_; }

  // Held answers go out now, later ones at once.
  void Release();

  size_t connections();
  // Connections that have ended (closed or reset).
  size_t closed();
  size_t requests();
  // Every connection's requests so far, in the order the connections came.
  std::vector<std::vector<ReceivedPush>> by_connection();

  // Waits until `count` requests have come, in all (bounded).
  bool WaitRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitConnections(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Connection;

  void Accept();
  void ReadMore(const std::shared_ptr<Connection>& connection);
  void TakeRequests(const std::shared_ptr<Connection>& connection);
  void Answer(const std::shared_ptr<Connection>& connection);
  void WriteNext(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_;                                    // guarded by mutex_
  std::vector<std::vector<ReceivedPush>> seen_;  // guarded by mutex_
  size_t request_count_ = 0;                     // guarded by mutex_
  size_t closed_count_ = 0;                      // guarded by mutex_
  // On the server's thread only.
  std::vector<std::shared_ptr<Connection>> open_;

  std::thread thread_;
};

}  // namespace tarnwick::test
