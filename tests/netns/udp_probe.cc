// udp_probe: a tiny UDP sender and receiver that tests run inside network
// namespaces, with a TCP listener that tells whether anyone connects.
//
//   udp_probe listen PORT COUNT TIMEOUT_MS
//       Binds 0.0.0.0:PORT (without address reuse, so a port that is taken
//       stays taken) and prints "bound PORT", or "bind-failed TEXT" and exits
//       with 3. Then prints "from ADDR:PORT HEX" for each datagram; exits
//       with 0 after COUNT of them, with 1 when TIMEOUT_MS pass first.
//   udp_probe send ADDR PORT HEX
//       Sends one datagram with the bytes HEX to ADDR:PORT; exit 0 once sent.
//   udp_probe ask ADDR PORT COUNT TIMEOUT_MS HEX...
//       Sends a datagram for each HEX, in order, from one socket of its own,
//       to ADDR:PORT, and then prints the replies to that socket as listen
//       does: exit 0 after COUNT of them, 1 when TIMEOUT_MS pass first.
//   udp_probe tcp-listen ADDR PORT TIMEOUT_MS
//       Listens on TCP ADDR:PORT and prints "bound PORT" (or "bind-failed
//       TEXT", exit 3); prints "accepted ADDR:PORT" and exits with 0 when a
//       connection comes, 1 when TIMEOUT_MS pass first.
//
// Exit 2: bad usage or a socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxDatagram = 65536;

bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *value <= max;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = Nibble(hex[i]);
    const int low = Nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string ToHex(const char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Waits until `fd` is readable: 1, or 0 when `deadline` passes, -1 on error.
int WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : ready;
  }
}

// Prints the datagrams that reach `fd`: 0 after `count`, 1 on time-out.
int PrintDatagrams(int fd, unsigned long count, unsigned long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  static char buffer[kMaxDatagram];
  for (unsigned long received = 0; received < count;) {
    const int ready = WaitReadable(fd, deadline);
    if (ready < 0) return 2;
    if (ready == 0) return 1;
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    std::printf("from %s %s\n", Text(from).c_str(), ToHex(buffer, static_cast<size_t>(n)).c_str());
    std::fflush(stdout);
    ++received;
  }
  return 0;
}

int Listen(unsigned long port, unsigned long count, unsigned long timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("socket-failed %s\n", std::strerror(errno));
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::printf("bind-failed %s\n", std::strerror(errno));
    return 3;
  }
  std::printf("bound %lu\n", port);
  std::fflush(stdout);
  return PrintDatagrams(fd, count, timeout_ms);
}

bool ToAddress(const char* host, unsigned long port, sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

int Ask(const char* host, unsigned long port, unsigned long count, unsigned long timeout_ms,
        const std::vector<std::string>& datagrams) {
  sockaddr_in address{};
  if (!ToAddress(host, port, &address)) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  for (const std::string& bytes : datagrams) {
    const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (n != static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "udp_probe: send: %s\n", std::strerror(errno));
      return 2;
    }
  }
  return PrintDatagrams(fd, count, timeout_ms);
}

int TcpListen(const char* host, unsigned long port, unsigned long timeout_ms) {
  sockaddr_in address{};
  if (!ToAddress(host, port, &address)) return 2;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    std::printf("bind-failed %s\n", std::strerror(errno));
    return 3;
  }
  std::printf("bound %lu\n", port);
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const int ready = WaitReadable(fd, deadline);
  if (ready <= 0) return ready < 0 ? 2 : 1;
  sockaddr_in from{};
  socklen_t from_size = sizeof(from);
  const int connection = accept(fd, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (connection < 0) return 2;
  std::printf("accepted %s\n", Text(from).c_str());
  std::fflush(stdout);
  close(connection);
  return 0;
}

int Send(const char* host, unsigned long port, const std::string& bytes) {
  sockaddr_in address{};
  if (!ToAddress(host, port, &address)) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address));
  if (n != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "udp_probe: send: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long count = 0;
  unsigned long timeout_ms = 0;
  if (argc == 5 && std::strcmp(argv[1], "listen") == 0 && ParseNumber(argv[2], 65535, &port) &&
      ParseNumber(argv[3], 1000000, &count) && ParseNumber(argv[4], 600000, &timeout_ms)) {
    return Listen(port, count, timeout_ms);
  }
  std::string bytes;
  if (argc == 5 && std::strcmp(argv[1], "send") == 0 && ParseNumber(argv[3], 65535, &port) &&
      FromHex(argv[4], &bytes)) {
    return Send(argv[2], port, bytes);
  }
  if (argc >= 7 && std::strcmp(argv[1], "ask") == 0 && ParseNumber(argv[3], 65535, &port) &&
      ParseNumber(argv[4], 1000000, &count) && ParseNumber(argv[5], 600000, &timeout_ms)) {
    std::vector<std::string> datagrams;
    for (int i = 6; i < argc; ++i) {
      std::string datagram;
      if (!FromHex(argv[i], &datagram)) return 2;
      datagrams.push_back(datagram);
    }
    return Ask(argv[2], port, count, timeout_ms, datagrams);
  }
  if (argc == 5 && std::strcmp(argv[1], "tcp-listen") == 0 && ParseNumber(argv[3], 65535, &port) &&
      ParseNumber(argv[4], 600000, &timeout_ms)) {
    return TcpListen(argv[2], port, timeout_ms);
  }
  std::fprintf(stderr,
               "usage: udp_probe listen PORT COUNT TIMEOUT_MS\n"
               "       udp_probe send ADDR PORT HEX\n"
               "       udp_probe ask ADDR PORT COUNT TIMEOUT_MS HEX...\n"
               "       udp_probe tcp-listen ADDR PORT TIMEOUT_MS\n");
  return 2;
}
