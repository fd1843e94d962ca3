// The command line of tarnwick-server.
//
//   tarnwick-server --listen ADDR:PORT --disk NAME=PATH[:APPID] [--disk ...]
//                   [--threads N] [--quit-on-stdin-eof] [--ready-file PATH]
//                   [--delay-ms N] [--drop-after N] [--unknown-id-at N]
//                   [--cut-body-at N] [--push NAME=DATA ... --push-every-ms N]
//                   [--http-hang | --http-stall]
//                   [--no-digests | --digest-threads N --digest-delay-ms N]
//                   [--demand-first]
//
// ADDR is a numeric IPv4 or IPv6 address (IPv6 may stand in brackets); port 0
// takes any free port. --ready-file names a file that gets the endpoint
// ("ADDR:PORT") once the server listens, for starters that cannot read its
// standard output. NAME is printable ASCII without blanks; APPID, a
// decimal 32-bit number, defaults to 1. --no-digests leaves out GET
// /api/digests and the hashing of the images; --digest-threads sets how many
// threads hash them (default: one per core, at most 4); --digest-delay-ms, a
// test knob, holds every chunk of 64 blocks that long before it is hashed.
// --demand-first makes every tunnel connection write its owed demand replies
// before its read-ahead ones (see tunnel_session.h); by default replies go
// out in the order their requests came.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/block_digests.h"
#include "server/disk_catalogue.h"
#include "server/fault_knobs.h"

namespace tarnwick::server {

struct ServerOptions {
  boost::asio::ip::tcp::endpoint listen;
  std::vector<DiskOption> disks;
  unsigned threads = 0;  // 0: one per core
  bool quit_on_stdin_eof = false;
  std::string ready_file;  // empty: none
  FaultSettings faults;
  bool digests = true;
  DigestSettings digest_settings;
  bool demand_first = false;
};

// Parses the command line into `*options`. Returns -1 when the server is to
// run; otherwise the exit code: 0 after printing the help, 2 after printing
// what is wrong on standard error.
int ParseOptions(int argc, char** argv, ServerOptions* options);

}  // namespace tarnwick::server
