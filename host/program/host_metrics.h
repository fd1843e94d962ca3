// The answer of GET /metrics on tarnwick-host: the host's own figures in
// the Prometheus text format (metrics/exposition.h), content type
// metrics::kExpositionContentType.
//
// Everything here is what the host itself sees: its NBD reads, the plug-in
// reads it made and how they ended, the pushes it saw the plug-in answer and
// the pull messages it sent, and its own process. What the plug-in's cache
// holds now and where each block came from is not visible through the
// plug-in's interface; the data server's /api/stats and /metrics have the
// server's side. Per disk, the label "disk" is the disk's export name.
//
//   tarnwick_host_nbd_reads_total{disk}            NBD reads handed to the plug-in
//   tarnwick_host_nbd_read_bytes_total{disk}       bytes of those answered with data
//   tarnwick_host_nbd_read_errors_total{disk}      those answered with an error
//   tarnwick_host_nbd_read_seconds{disk}           histogram: request to reply
//   tarnwick_host_plugin_reads_total{disk,wait}    plug-in reads, wait="none" or
//                                                  "waited" (disk_figures.h)
//   tarnwick_host_peer_pushed_bytes_total{disk}    bytes of pushes stored for the disk
//   tarnwick_host_push_answers_total{disk,answer}  the plug-in's answers to pushes:
//                                                  answer="stored", "0x80096010"
//                                                  (refused: not the disk's bytes) or
//                                                  "0x8000000A" (refused: not decidable yet)
//   tarnwick_host_other_push_answers_total{answer} the same for pushes of no disk here
//   tarnwick_host_pulls_sent_total{disk}           pull messages sent to peers
//   tarnwick_host_blocks_seen{disk,via}            distinct blocks seen arrive,
//                                                  via="read", "push" or "any"
//   tarnwick_host_disk_size_bytes{disk}
//   tarnwick_host_disk_info{disk,export,key}       1
//   tarnwick_host_server_vouches{state}            1 for the host's last word on
//                                                  whether the data server vouches
//                                                  (state="yes", "no", "unknown"), else 0
//   tarnwick_host_nbd_connections                  NBD connections open
//   tarnwick_host_cache_capacity_bytes             the plug-in's configured capacity
//   tarnwick_host_uptime_seconds
//   tarnwick_host_process_resident_memory_bytes, _threads, _open_descriptors
//                                                  (each left out when the system does
//                                                  not say)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/program/block_tally.h"
#include "host/program/disk_figures.h"
#include "host/program/host_disks.h"
#include "host/program/host_options.h"
#include "host/program/vouching_watch.h"
#include "platform/process_usage.h"

namespace tarnwick::host {

struct HostMetricsInput {
  const std::vector<HostDisk>* disks = nullptr;  // required
  HostEndpoint nbd;                              // for the export URIs
  const HostFigures* figures = nullptr;          // one per disk; null: left out
  const BlockTally* tally = nullptr;             // one per disk; null: left out
  std::optional<ServerVouches> vouches;          // empty: left out
  std::optional<size_t> nbd_connections;         // empty: left out
  std::optional<uint64_t> capacity_bytes;        // empty: left out
  double uptime_s = 0;
  platform::ProcessUsage process;
};

std::string HostMetricsText(const HostMetricsInput& input);

}  // namespace tarnwick::host
