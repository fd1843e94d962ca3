// RawNbdClient: an NBD client for tests that writes and reads the protocol's
// bytes itself, so that a test can send what no real client would.
//
// Every call blocks until it is done or its time-out has passed; a call
// that times out closes the connection, and every later call fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::test {

inline constexpr std::chrono::milliseconds kClientWait(10000);

struct OptionReply {
  uint32_t option = 0;
  uint32_t type = 0;
  std::string data;
};

struct SimpleReply {
  uint32_t error = 0;
  uint64_t cookie = 0;
  std::string data;  // the read's bytes when error is 0
};

// Builders of the client's messages.
std::string OptionBytes(uint32_t option, std::string_view data);
std::string OptionBytes(uint64_t magic, uint32_t option, uint32_t length, std::string_view data);
// NBD_OPT_INFO / NBD_OPT_GO data: name and information requests.
std::string InfoData(std::string_view name, std::initializer_list<uint16_t> requests);
std::string RequestBytes(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length,
                         uint16_t flags = 0);

class RawNbdClient {
 public:
  RawNbdClient();
  ~RawNbdClient();
  RawNbdClient(const RawNbdClient&) = delete;
  RawNbdClient& operator=(const RawNbdClient&) = delete;

  bool Connect(uint16_t port);
  bool Send(std::string_view bytes);
  bool ReadExactly(size_t count, std::string* out, std::chrono::milliseconds timeout = kClientWait);
  // True when the server closes (end of stream or reset) within `timeout`,
  // whatever it sends before.
  bool WaitClosed(std::chrono::milliseconds timeout = kClientWait);
  // Ends the client's sending side; reading goes on.
  void ShutdownSend();

  // The greeting: true when its magics are right; `*flags` its handshake flags.
  bool ReadGreeting(uint16_t* flags);
  bool ReadOptionReply(OptionReply* reply);
  // Greeting, client flags (fixed newstyle, no zeroes), NBD_OPT_GO for
  // `name`; true when the server acknowledged it, with the export's size
  // and transmission flags.
  bool Go(std::string_view name, uint64_t* size = nullptr, uint16_t* flags = nullptr);

  // A reply header and, when its cookie is in `read_lengths` and its error
  // is 0, that many bytes of data.
  bool ReadReply(const std::map<uint64_t, uint32_t>& read_lengths, SimpleReply* reply,
                 std::chrono::milliseconds timeout = kClientWait);
  // Sends one read and returns its reply.
  bool ReadAt(uint64_t cookie, uint64_t offset, uint32_t length, SimpleReply* reply);

 private:
  // Runs the I/O context until `*done` or the time-out; then closes.
  bool Run(const bool* done, std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool broken_ = false;
};

}  // namespace tarnwick::test
