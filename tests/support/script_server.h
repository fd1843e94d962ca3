// ScriptServer: a tunnel server on 127.0.0.1 that a test drives step by step,
// for the cases that need exact control of the bytes and their timing.
//
// Every call blocks the calling thread until it is done or its time-out has
// passed, and then cancels what it started. A cancelled operation whose
// handler has not come within kCancelWait makes the call fail and leaves its
// connection (or the listening socket) closed: every later call on it that
// needs the socket fails at once. Such an operation may still finish later; it touches only memory
// of its own, and the server then leaves its I/O context undestroyed, since
// destroying it would wait for that operation. A server and its connections
// are used by one thread at a time; the server must outlive its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "channel/frame_header.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::test {

inline constexpr std::chrono::milliseconds kScriptWait(10000);
// How long a cancelled operation's handler is waited for.
inline constexpr std::chrono::milliseconds kCancelWait(5000);

// One frame as the client sent it.
struct ScriptFrame {
  channel::FrameHeader header;
  std::string payload;
  std::string bytes;  // header and payload as they came
};

// The I/O context of a server and its connections.
struct ScriptContext {
  boost::asio::io_context io;
  // An operation was given up on without its handler having come.
  bool stuck = false;
};

class ScriptConnection {
 public:
  ScriptConnection(ScriptContext* context, boost::asio::ip::tcp::socket socket);
  ~ScriptConnection();
  ScriptConnection(const ScriptConnection&) = delete;
  ScriptConnection& operator=(const ScriptConnection&) = delete;

  // The upgrade head, through its blank line.
  bool ReadUpgrade(std::string* head, std::chrono::milliseconds timeout = kScriptWait);
  bool ReadFrame(ScriptFrame* frame, std::chrono::milliseconds timeout = kScriptWait);
  bool ReadExactly(size_t count, std::string* out, std::chrono::milliseconds timeout = kScriptWait);
  // True when nothing arrives within `quiet` (bytes that do are kept).
  bool Quiet(std::chrono::milliseconds quiet);

  // Each write must be taken by the client within kScriptWait.
  bool Write(std::string_view bytes);
  bool WriteHeader(uint32_t fn, uint32_t length, uint64_t id);
  // A header whose length is the body's, then the body.
  bool WriteFrame(uint32_t fn, uint64_t id, std::string_view body);

  // True when the client closes (end of stream or reset) within `timeout`;
  // what it sends before is kept for the reads.
  bool WaitClosed(std::chrono::milliseconds timeout = kScriptWait);
  void Close();
  // Closes with a reset: what the client has sent and not yet had read is
  // thrown away, and its pending writes fail.
  void Reset();

  uint16_t peer_port() const { return peer_port_; }

 private:
  // Reads until `pending_` holds `count` bytes.
  bool Fill(size_t count, std::chrono::milliseconds timeout);
  // After an operation that never finished: nothing more is done here.
  void GiveUp();

  ScriptContext* const context_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  uint16_t peer_port_ = 0;
  bool ended_ = false;   // the client has closed
  bool broken_ = false;  // see GiveUp
};

class ScriptServer {
 public:
  static constexpr int kMaxBacklog = boost::asio::socket_base::max_listen_connections;

  // Listens on 127.0.0.1:`port` (0: any free port); see ok(). A `backlog`
  // of 0 lets a single connection wait to be accepted: further connects then
  // hang, since the system drops their opening packets.
  explicit ScriptServer(uint16_t port = 0, int backlog = kMaxBacklog);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ok() const { return listening_; }
  uint16_t port() const { return port_; }
  SocketAddress address() const;

  // The next connection, or null when none comes within `timeout`.
  std::unique_ptr<ScriptConnection> Accept(std::chrono::milliseconds timeout = kScriptWait);

  // Stops listening: connects to the port are refused until Listen.
  void StopListening();
  bool Listen();

 private:
  // Released instead of destroyed when stuck (see the top of this file).
  std::unique_ptr<ScriptContext> context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  const int backlog_;
  bool listening_ = false;
};

// A loopback port that nothing listens on, outside the ports the system
// hands out itself, so that a test may listen on it later (see the .cc).
uint16_t ClosedLoopbackPort();

// 127.0.0.1 with `port`, as the interface writes addresses.
SocketAddress LoopbackAddress(uint16_t port);

}  // namespace tarnwick::test
