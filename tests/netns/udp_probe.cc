// udp_probe: a tiny UDP sender and receiver that tests run inside network
// namespaces.
//
//   udp_probe listen PORT COUNT TIMEOUT_MS
//       Binds 0.0.0.0:PORT (without address reuse, so a port that is taken
//       stays taken) and prints "bound PORT", or "bind-failed TEXT" and exits
//       with 3. Then prints "from ADDR:PORT HEX" for each datagram; exits
//       with 0 after COUNT of them, with 1 when TIMEOUT_MS pass first.
//   udp_probe send ADDR PORT HEX
//       Sends one datagram with the bytes HEX to ADDR:PORT; exit 0 once sent.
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

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  static char buffer[kMaxDatagram];
  for (unsigned long received = 0; received < count;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 1;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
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
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    std::printf("from %s:%u %s\n", text, ntohs(from.sin_port),
                ToHex(buffer, static_cast<size_t>(n)).c_str());
    std::fflush(stdout);
    ++received;
  }
  return 0;
}

int Send(const char* host, unsigned long port, const std::string& bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return 2;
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
  std::fprintf(stderr,
               "usage: udp_probe listen PORT COUNT TIMEOUT_MS\n"
               "       udp_probe send ADDR PORT HEX\n");
  return 2;
}
