// Blocking socket helpers for the fuzzers' own ends of loopback
// connections. libFuzzer's timers interrupt system calls (EINTR); these
// carry on instead of taking that for the peer's doing.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tarnwick::fuzz {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
inline bool ReadExactly(int fd, uint8_t* out, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// accept, again after an interruption; -1 on a real failure (a time-out of
// SO_RCVTIMEO among them).
inline int AcceptConnection(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace tarnwick::fuzz
