// The command line of tarnwick-host:
//
//   tarnwick-host [--http ADDR:PORT] [--nbd ADDR:PORT] [--app ID]...
//                 [--host-value N] [--peer-udp-port PORT] [--vouching-every SECONDS]
//                 [--peers A.B.C.D,...]
//
// Defaults: HTTP on 127.0.0.1:8715, NBD on 127.0.0.1:10809, application 1,
// host value 0. Each --app adds an application whose disks are exported; the
// first one replaces the default. --host-value (0 to 65535) is the 16-bit
// value the plug-in is given at start and reports back (GET /host/info).
// --peer-udp-port (1 to 65535, default 48715) is the UDP port that
// POST /host/pull sends its messages to: the peers' own, unless a test
// listens elsewhere. --vouching-every (0 to 86400, default 30) is how often
// the host asks whether the data server vouches (vouching_watch.h); 0: it
// never asks, and the status says "unknown". The question goes under the
// relay's cap for the host's own questions, not that of its HTTP handlers.
// --peers names, by hand, the PCs (dotted IPv4 addresses, comma-separated,
// at most kMaxPeers) that the host asks for the blocks its reads miss; given
// more than once, the lists add up. Without it the host asks nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::host {

// More peers than a pull message's ring can name.
inline constexpr size_t kMaxPeers = 255;

struct HostEndpoint {
  std::string address;
  uint16_t port = 0;
};

struct HostOptions {
  HostEndpoint http{"127.0.0.1", 8715};
  HostEndpoint nbd{"127.0.0.1", 10809};
  std::vector<uint32_t> apps{1};
  uint16_t host_value = 0;
  uint16_t peer_udp_port = 48715;
  uint32_t vouching_every_s = 30;
  // IPv4 numbers in host order (first dotted part most significant), in
  // the order given; duplicates are kept here.
  std::vector<uint32_t> peers;
  bool help = false;
};

// False, with the reason, for an unknown option or a bad value.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions* options, std::string* error);

// "ADDR:PORT" (an IPv6 address in brackets); false when malformed.
bool ParseEndpoint(const std::string& text, HostEndpoint* endpoint);

// "A.B.C.D,..." appended to `peers`; false, with the reason, for an empty
// entry, one that is not a dotted IPv4 address, or more than kMaxPeers.
bool ParsePeerList(const std::string& text, std::vector<uint32_t>* peers, std::string* error);

extern const char kHostUsage[];

}  // namespace tarnwick::host
