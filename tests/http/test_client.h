// TestClient: a plain HTTP client for the server tests, on Beast, with every
// wait bounded. It sends whatever bytes a test gives it, so a test can send
// malformed, pipelined or partial requests as well as good ones.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::test {

using HttpReply = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::chrono::milliseconds kClientLimit = std::chrono::seconds(20);

class TestClient {
 public:
  // Connects to 127.0.0.1:`port`; see connected().
  explicit TestClient(uint16_t port);
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  // What went wrong last.
  const std::string& error() const { return error_; }

  bool Send(std::string_view bytes, std::chrono::milliseconds limit = kClientLimit);
  // Reads one answer, head and body (only the head for the answer to a HEAD
  // request, `head_only`).
  bool Read(HttpReply* reply, std::chrono::milliseconds limit = kClientLimit,
            bool head_only = false);
  // Sends `bytes` while reading one answer, for a server that may answer
  // before the request is whole; a write the server cut short is no error.
  bool SendAndRead(std::string_view bytes, HttpReply* reply,
                   std::chrono::milliseconds limit = kClientLimit);
  // Reads until the server closes the connection; false when it has not
  // closed within `limit`. Bytes already buffered by Read come first.
  bool ReadToClose(std::string* bytes, std::chrono::milliseconds limit = kClientLimit);
  // Closes at once; with `reset`, the server sees a reset instead of an end.
  void Close(bool reset = false);

 private:
  // Runs the I/O context until `*done` or `limit`; on time-out the socket is
  // closed so that nothing stays pending.
  bool RunUntil(const bool* done, std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  std::string error_;
};

// Request texts.
std::string GetRequest(std::string_view target, std::string_view extra_fields = "");
std::string PostRequest(std::string_view target, std::string_view body,
                        std::string_view extra_fields = "");

}  // namespace tarnwick::test
