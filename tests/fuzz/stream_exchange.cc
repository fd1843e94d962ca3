#include "fuzz/stream_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>

namespace tarnwick::fuzz {

ExchangeEnd ExchangeStream(uint16_t port, const uint8_t* data, size_t size, int timeout_ms,
                           std::string* answer, size_t keep) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return ExchangeEnd::kNoConnect;
  // We close first, so each connection leaves a TIME_WAIT behind for a
  // minute. Thousands a second would use up the ephemeral ports of
  // 127.0.0.1 for every program on the machine; spread them over the other
  // loopback addresses (127.0.0.0/8 is loopback as a whole).
  static std::atomic<uint32_t> next_source{0};
  const uint32_t n = next_source.fetch_add(1);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u | (((n >> 8) % 250 + 2) << 16) |
                                 ((n % 256) << 8) | (n / 64000 % 250 + 2));
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Non-blocking from the start: a connect that a signal interrupts goes on,
  // and its end shows as writability.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    bool connected = false;
    if (errno == EINPROGRESS || errno == EINTR) {
      pollfd ready{fd, POLLOUT, 0};
      while (std::chrono::steady_clock::now() < deadline) {
        const int n = poll(&ready, 1, 10);
        if (n > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
          connected = error == 0;
          break;
        }
      }
    }
    if (!connected) {
      close(fd);
      return ExchangeEnd::kNoConnect;
    }
  }
  size_t written = 0;
  bool write_done = size == 0;
  if (write_done) shutdown(fd, SHUT_WR);
  ExchangeEnd end = ExchangeEnd::kTimedOut;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
    if (poll(&ready, 1, 10) <= 0) continue;
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        end = ExchangeEnd::kClosed;
        break;
      }
      if (n > 0 && answer != nullptr && answer->size() < keep) {
        answer->append(buffer, std::min(static_cast<size_t>(n), keep - answer->size()));
      }
    }
    if (!write_done && (ready.revents & POLLOUT)) {
      const ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      // A server that has closed its reading side: the rest cannot go.
      if (written == size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        write_done = true;
        shutdown(fd, SHUT_WR);
      }
    }
  }
  close(fd);
  return end;
}

}  // namespace tarnwick::fuzz
