// The answer of GET /host/status: what this host serves, as JSON.
//
//   {"disks": [{"name": ..., "key": ..., "size": ..., "app": ...,
//               "export": "nbd://ADDR:PORT/NAME",
//               "blocks": {"read": N, "pushed": N, "held": N},
//               "pushes": {"taken": N, "0x80096010": N, "0x8000000A": N},
//               "pulls": {"sent": N, "held": N, "held_ms": N, "held_max_ms": N,
//                         "timed_out": N},
//               "bytes": {"nbd_read": N, "pushed": N}}, ...],
//    "other_pushes": N,
//    "other_push_answers": {"taken": N, "0x80096010": N, "0x8000000A": N},
//    "nbd": "ADDR:PORT", "http": "ADDR:PORT",
//    "server_vouches": "yes" | "no" | "unknown",
//    "group": N, "peers": ["A.B.C.D", ...],
//    "plugin": {what GET /host/info answers (plugin_facts.h)}}
//
// "blocks" and "other_pushes" are the BlockTally's (block_tally.h): the
// distinct blocks of the disk that this host's reads brought into the
// plug-in's cache, that peers pushed and the plug-in stored, and either;
// evictions are not seen. "pushes" counts the plug-in's answers to the
// disk's valid pushes: stored, refused as not the disk's bytes or off the
// disk (0x80096010), refused as not decidable yet (0x8000000A); those for
// other disks are "other_push_answers". "pulls" counts the pull messages
// sent for the disk's blocks, and the reads held back for them: how many,
// their waits summed and the longest (in whole milliseconds), and how many
// waited until the bound passed. They are left out without a tally.
// "bytes" are the bytes that NBD reads of the disk were answered with
// (disk_figures.h) and the bytes of the pushes that peers made to this PC
// for it and the plug-in stored; left out without both figures and tally.
// "server_vouches" is the host's last word on whether the data server
// vouches for its blocks (vouching_watch.h); left out when not given.
// "group" is the discovery value the host gave the plug-in (0 without one),
// "peers" the PeerList as it is (peer_list.h), in order; both are left out
// when not given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/program/block_tally.h"
#include "host/program/disk_figures.h"
#include "host/program/host_disks.h"
#include "host/program/host_options.h"
#include "host/program/plugin_facts.h"
#include "host/program/vouching_watch.h"

namespace tarnwick::host {

struct PeerView {
  uint32_t group = 0;
  std::vector<uint32_t> peers;  // IPv4 numbers, first dotted part most significant
};

// `tally` (null: none) has one entry per disk of `disks`, in order.
// `vouches` (null: none) is shown as "server_vouches", `peers` (null: none)
// as "group" and "peers". `figures` (null: none) has one entry per disk too.
std::string HostStatusJson(const std::vector<HostDisk>& disks, const HostEndpoint& nbd,
                           const HostEndpoint& http, const PluginFacts& plugin,
                           const BlockTally* tally, const ServerVouches* vouches = nullptr,
                           const PeerView* peers = nullptr, const HostFigures* figures = nullptr);
std::string HostStatusJson(const std::vector<HostDisk>& disks, const HostEndpoint& nbd,
                           const HostEndpoint& http, const PluginFacts& plugin);

// The NBD URI of a disk's export.
std::string ExportUri(const HostEndpoint& nbd, const std::string& name);

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace tarnwick::host
