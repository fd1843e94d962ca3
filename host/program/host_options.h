// The command line of tarnwick-host:
//
//   tarnwick-host [--http ADDR:PORT] [--nbd ADDR:PORT] [--app ID]...
//                 [--host-value N] [--peer-udp-port PORT] [--vouching-every SECONDS]
//                 [--group N] [--peers auto|A.B.C.D,...] [--peer-interface IFACE]
//                 [--discovery-every-ms MS]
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
//
// --group N (0 to 4294967295) is the discovery value: the host hands the
// plug-in a host record with N in bytes 20 to 23 (the rest zero) at start,
// so that the PCs of one group answer each other's discovery messages;
// without it no record is sent. --peers auto finds the PCs of the group on
// the interface named by --peer-interface (required with auto, refused
// without it; peer_discovery.h), every --discovery-every-ms (50 to 600000,
// default 3000). --peers A.B.C.D,... names the peers by hand (repeatable,
// the lists add up, at most kMaxHandPeers in all); auto and a list exclude
// each other. With either, an NBD read that misses asks the peers for its
// blocks first (miss_puller.h); without --peers nobody is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::host {

struct HostEndpoint {
  std::string address;
  uint16_t port = 0;
};

inline constexpr size_t kMaxHandPeers = 255;

struct HostOptions {
  HostEndpoint http{"127.0.0.1", 8715};
  HostEndpoint nbd{"127.0.0.1", 10809};
  std::vector<uint32_t> apps{1};
  uint16_t host_value = 0;
  uint16_t peer_udp_port = 48715;
  uint32_t vouching_every_s = 30;
  std::optional<uint32_t> group;
  bool peers_auto = false;
  std::vector<uint32_t> peers;  // IPv4 numbers, first dotted part most significant
  std::string peer_interface;
  uint32_t discovery_every_ms = 3000;
  bool help = false;
};

// False, with the reason, for an unknown option or a bad value.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions* options, std::string* error);

// "ADDR:PORT" (an IPv6 address in brackets); false when malformed.
bool ParseEndpoint(const std::string& text, HostEndpoint* endpoint);

extern const char kHostUsage[];

}  // namespace tarnwick::host
