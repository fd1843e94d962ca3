#include "fuzz/fuzz_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cache/cache_timings.h"
#include "channel/channel_options.h"
#include "entry/plugin_start.h"
#include "fuzz/fuzz_logger.h"
#include "fuzz/socket_io.h"
#include "peer/address_policy.h"
#include "peer/peer_options.h"

namespace tarnwick::fuzz {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz plug-in: %s\n", what);
  std::abort();
}

// A socket of `type` bound to 127.0.0.1 on any free port; its port.
int BoundSocket(int type, uint16_t* port) {
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("cannot bind on loopback");
  }
  if (type == SOCK_STREAM && listen(fd, 64) != 0) Fail("cannot listen on loopback");
  *port = ntohs(address.sin_port);
  return fd;
}

// The port is stored high byte first: 8080 is 0x1F90, giving 0x1F and then 0x90.
SocketAddress Loopback(uint16_t port) {
  SocketAddress out{};
  out.v4.family = kAddressFamilyIPv4;
  out.v4.port[0] = static_cast<uint8_t>(port >> 8);
  out.v4.port[1] = static_cast<uint8_t>(port);
  out.v4.address[0] = 127;
  out.v4.address[3] = 1;
  return out;
}

// Read by connection threads without a lock, so it has to be set before the constructor starts
// them.
FuzzPlugin::TunnelHandler g_tunnel_handler = nullptr;

// Reads the upgrade head, through its blank line, and nothing after it.
bool ReadUpgradeHead(int fd) {
  std::string head;
  char c;
  // Reading single bytes leaves whatever follows the blank line in the socket for the handler. A
  // head that reaches 8192 bytes without a blank line is given up, as is one cut short.
  while (head.size() < 8192) {
    if (!ReadExactly(fd, reinterpret_cast<uint8_t*>(&c), 1)) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

// Takes tunnel connections and reads them until they close, or hands them
// to the fuzzer's handler.
void ServeTunnels(int listener) {
  for (;;) {
    const int conn = AcceptConnection(listener);
    if (conn < 0) continue;
    // A thread for each connection keeps one that stays open from holding up the next accept.
    std::thread([conn] {
      if (g_tunnel_handler != nullptr) {
        if (ReadUpgradeHead(conn)) {
          // From here the handler owns the socket; on the other paths this thread closes it.
          g_tunnel_handler(conn);
        } else {
          close(conn);
        }
        return;
      }
      char buffer[65536];
      for (;;) {
        const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        // An interrupted read is tried again; end of stream or another error ends the loop.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      close(conn);
    }).detach();
  }
}

// Takes push connections and closes them at once.
void RefusePushes(int listener) {
  for (;;) {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) close(conn);
  }
}

void DrainDatagrams(int fd) {
  char buffer[65536];
  for (;;) recv(fd, buffer, sizeof buffer, 0);
}

}  // namespace

void FuzzPlugin::SetTunnelHandler(TunnelHandler handler) { g_tunnel_handler = handler; }

FuzzPlugin& FuzzPlugin::Get() {
  // Never deleted, because the detached threads run until the process exits.
  static FuzzPlugin* plugin = new FuzzPlugin;
  return *plugin;
}

FuzzPlugin::FuzzPlugin() {
  SilenceProcessLog();
  uint16_t tunnel_port = 0, udp_port = 0;
  const int tunnels = BoundSocket(SOCK_STREAM, &tunnel_port);
  const int pushes = BoundSocket(SOCK_STREAM, &push_port_);
  const int datagrams = BoundSocket(SOCK_DGRAM, &udp_port);
  std::thread(ServeTunnels, tunnels).detach();
  std::thread(RefusePushes, pushes).detach();
  std::thread(DrainDatagrams, datagrams).detach();
  peer_address_ = Loopback(udp_port);

  channel::ChannelOptions options;
  options.retry_pause_ms = 50;
  options.udp_port = 0;
  options.logger = QuietLogger();
  cache::CacheTimings timings;
  timings.block_wait_ms = 5;
  timings.buffer_retry_ms = 5;
  peer::PeerOptions peer;
  // The scripted server speaks only the tunnel and has no digests to vouch
  // with; push_verified_fuzz drives the checked path on its own.
  peer.check_pushes = false;
  peer.connect_limit_ms = 1000;
  peer.answer_limit_ms = 1000;
  peer.relay_port = udp_port;
  peer.policy = std::make_shared<peer::NetworkAddressPolicy>(0x7F000000u, 0xFFFFFF00u);
  factory_ = new entry::CDataFactory(&host_, Loopback(tunnel_port), 2, options, timings, peer);
  // 64 MiB: enough blocks for any input, few enough that eviction runs.
  if (entry::StartAndRegister(factory_, &host_, uint64_t{64} << 20, 7) != kStatusSuccess) {
    Fail("the plug-in object does not start");
  }
}

bool FuzzPlugin::CallHandler(IHttpSession* session, http_verb verb, const std::string& target) {
  HttpHandler handler = host_.http_handlers().Find(target.data(), target.size());
  if (!handler) Fail("no handler registered for the target");
  return handler(session, verb, target.data(), target.size());
}

bool RecordingSession::Respond(uint32_t http_status, const char*, const char* text,
                               std::size_t length) {
  // Counts each call, while status and answer keep the latest one. The text is copied, so it
  // outlives the handler's buffer.
  ++responses;
  status = http_status;
  answer.assign(text, length);
  return true;
}

}  // namespace tarnwick::fuzz
