/*
 * Turns asynchronous socket operations into bounded blocking calls on the caller's thread. An
 * operation is started with a handler that sets a local flag, and RunUntil then runs the I/O
 * context until the flag is set or the limit passes. The read buffer carries over from one read to
 * the next, and a failure leaves its text in error_. A time-out closes the socket, so a client
 * that has timed out cannot go on with its connection.
 */
#include "http/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <functional>

namespace tarnwick::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

TestClient::TestClient(uint16_t port) : socket_(io_) {
  bool done = false;
  error_code result;
  socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                        [&](const error_code& e) {
                          result = e;
                          done = true;
                        });
  if (!RunUntil(&done, kClientLimit)) return;
  if (result) {
    error_ = "connect: " + result.message();
    return;
  }
  connected_ = true;
}

bool TestClient::RunUntil(const bool* done, std::chrono::milliseconds limit) {
  // An io_context that ran out of work stays stopped, and without this restart the next
  // operation's handler would not run.
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  if (*done) return true;
  error_ = "time-out";
  error_code ignored;
  socket_.close(ignored);
  // The aborted operation completes promptly once its socket is closed.
  io_.restart();
  // The handlers refer to locals of the calling method, so the aborted ones have to run here,
  // before that method returns.
  io_.run_for(std::chrono::seconds(5));
  return false;
}

bool TestClient::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  bool done = false;
  error_code result;
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                    [&](const error_code& e, std::size_t) {
                      result = e;
                      done = true;
                    });
  if (!RunUntil(&done, limit)) return false;
  if (result) error_ = "write: " + result.message();
  return !result;
}

bool TestClient::Read(HttpReply* reply, std::chrono::milliseconds limit, bool head_only) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u * 1024u * 1024u);
  // The answer to a HEAD request may carry a Content-Length with no body after it; unless told to
  // skip, the parser would wait for those bytes.
  parser.skip(head_only);
  bool done = false;
  error_code result;
  // Bytes read past the end of this answer stay in buffer_, where the next Read finds the
  // following pipelined answer.
  http::async_read(socket_, buffer_, parser, [&](const error_code& e, std::size_t) {
    result = e;
    done = true;
  });
  if (!RunUntil(&done, limit)) return false;
  if (result) {
    error_ = "read: " + result.message();
    return false;
  }
  *reply = parser.release();
  return true;
}

bool TestClient::SendAndRead(std::string_view bytes, HttpReply* reply,
                             std::chrono::milliseconds limit) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u * 1024u * 1024u);
  bool wrote = false, read = false, done = false;
  error_code result;
  // Both operations refer to locals, so done is set by whichever handler runs second. The write's
  // error is dropped; the read alone decides the result.
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                    [&](const error_code&, std::size_t) {
                      wrote = true;
                      done = read;
                    });
  http::async_read(socket_, buffer_, parser, [&](const error_code& e, std::size_t) {
    result = e;
    read = true;
    done = wrote;
  });
  if (!RunUntil(&done, limit)) return false;
  if (result) {
    error_ = "read: " + result.message();
    return false;
  }
  *reply = parser.release();
  return true;
}

bool TestClient::ReadToClose(std::string* bytes, std::chrono::milliseconds limit) {
  bytes->assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  bool done = false;
  error_code result;
  std::string chunk(65536, '\0');
  // The lambda has to name itself to start the next read, hence a std::function captured by
  // reference. The chain ends at the first error, which includes the abort after a time-out.
  std::function<void()> read_more = [&] {
    socket_.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t n) {
      bytes->append(chunk.data(), n);
      if (e) {
        result = e;
        done = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  if (!RunUntil(&done, limit)) return false;
  // Only an orderly end of stream counts as closed; a connection reset returns false.
  if (result != asio::error::eof) {
    error_ = "read to close: " + result.message();
    return false;
  }
  return true;
}

void TestClient::Close(bool reset) {
  error_code ignored;
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

std::string GetRequest(std::string_view target, std::string_view extra_fields) {
  std::string text = "GET ";
  text.append(target);
  text.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  text.append(extra_fields);
  text.append("\r\n");
  return text;
}

// Each field in extra_fields must bring its own CR LF, since the blank line follows directly.
// Content-Length is body.size(), so "abc" gives 3.
std::string PostRequest(std::string_view target, std::string_view body,
                        std::string_view extra_fields) {
  std::string text = "POST ";
  text.append(target);
  text.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ");
  text.append(std::to_string(body.size()));
  text.append("\r\n");
  text.append(extra_fields);
  text.append("\r\n");
  text.append(body);
  return text;
}

}  // namespace tarnwick::test
