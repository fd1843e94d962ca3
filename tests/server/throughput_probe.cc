// A manual load check of a running tarnwick-server, not a test: it keeps
// DEPTH data requests of SIZE bytes in flight on each of CONNECTIONS tunnel
// connections for SECONDS, reads every reply whole, and prints the replies
// and bytes per second. Offsets are random multiples of SIZE inside the disk.
//
//   server_throughput_probe PORT KEYHEX DISK_SIZE [CONNECTIONS [DEPTH [SIZE [SECONDS]]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/byte_order.h"
#include "channel/frame_header.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by all connection threads, hence atomic; main prints the totals after joining them.
struct Totals {
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> failures{0};
};

bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length != 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length != 0) {
    const ssize_t n = recv(fd, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Serves one connection on its own thread. `key` and `totals` point into main's stack, which is
// fine because main joins every thread before it returns.
void Run(uint16_t port, const uint8_t* key, uint64_t disk_size, int depth, uint32_t size,
         Clock::time_point end, int seed, Totals* totals) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A server that stops replying becomes a counted failure after 10 seconds instead of a hang.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: PROBE\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      !SendAll(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
    totals->failures++;
    close(fd);
    return;
  }
  // The seed is the connection's index, so connections differ from each other but a repeated run
  // asks for the same offsets.
  std::mt19937_64 random(seed);
  // A disk of 1000000 bytes read in pieces of 131072 has 7 slots, with offsets 0 to 786432; the
  // rest at the end is never read. main refuses a disk smaller than SIZE, so this is at least 1.
  const uint64_t slots = disk_size / size;
  // Frame header, disk size and read parameters. The last two make up the 56 bytes of payload
  // announced in the header. The buffer is reused, so bytes that are not set stay zero.
  uint8_t request[16 + 8 + 48] = {};
  uint64_t next_id = 1;
  auto send_one = [&] {
    const uint64_t offset = (random() % slots) * size;
    tarnwick::channel::EncodeFrameHeader({0x00030000, 56, next_id++}, request);
    tarnwick::channel::StoreLittle64(request + 16, disk_size);
    uint8_t* block = request + 24;
    block[0] = 48;
    tarnwick::channel::StoreLittle32(block + 4, size);
    tarnwick::channel::StoreLittle64(block + 16, offset);
    std::copy(key, key + 20, block + 24);
    return SendAll(fd, request, sizeof(request));
  };
  std::vector<uint8_t> body(size);
  int in_flight = 0;
  bool ok = true;
  // Fills the connection up to DEPTH before the first reply is read.
  for (; in_flight < depth && ok; ++in_flight) ok = send_one();
  while (ok && in_flight > 0) {
    uint8_t header[16];
    if (!ReadAll(fd, header, sizeof(header))) {
      ok = false;
      break;
    }
    const auto decoded = tarnwick::channel::DecodeFrameHeader(header);
    // Replies are counted, not matched by id. One of another length ends the connection as a
    // failure, because the stream is read in steps of SIZE.
    if (decoded.length != size || !ReadAll(fd, body.data(), size)) {
      ok = false;
      break;
    }
    --in_flight;
    totals->replies++;
    totals->bytes += size;
    // Each reply makes room for one new request until the time is up; after that the loop only
    // collects what is still in flight.
    if (Clock::now() < end) {
      ok = send_one();
      ++in_flight;
    }
  }
  // Adds one at most per connection, so the printed failures are failed connections, not requests.
  if (!ok) totals->failures++;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT KEYHEX DISK_SIZE [CONNECTIONS [DEPTH [SIZE [SECONDS]]]]\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  uint8_t key[20];
  for (int i = 0; i < 20; ++i) key[i] = static_cast<uint8_t>(std::stoul(std::string(argv[2] + 2 * i, 2), nullptr, 16));
  const uint64_t disk_size = std::strtoull(argv[3], nullptr, 10);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 8;
  const int depth = argc > 5 ? std::atoi(argv[5]) : 16;
  const uint32_t size = argc > 6 ? static_cast<uint32_t>(std::atoi(argv[6])) : 131072;
  const double seconds = argc > 7 ? std::atof(argv[7]) : 3.0;
  // Zero SIZE or a disk smaller than SIZE has to stop here, as Run divides by SIZE and takes a
  // remainder by the number of slots.
  if (seconds <= 0 || seconds > 60 || connections < 1 || connections > 1024 || depth < 1 || size == 0 ||
      disk_size < size) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }

  Totals totals;
  const auto start = Clock::now();
  // The cast is needed because the clock counts whole ticks and does not accept a fractional
  // duration implicitly.
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back(Run, port, key, disk_size, depth, size, end, c, &totals);
  }
  for (auto& thread : threads) thread.join();
  // Measured after the joins, so it includes collecting the last replies and can exceed SECONDS;
  // the rates use this real time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("connections=%d depth=%d size=%u seconds=%.2f replies=%llu replies/s=%.0f MiB/s=%.1f failures=%d\n",
              connections, depth, size, elapsed, static_cast<unsigned long long>(totals.replies.load()),
              totals.replies.load() / elapsed, totals.bytes.load() / elapsed / (1024.0 * 1024.0),
              totals.failures.load());
  return totals.failures.load() == 0 ? 0 : 1;
}
