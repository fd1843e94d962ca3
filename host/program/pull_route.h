// POST /host/pull: asks peers to push this PC the blocks of one of its disks.
//
//   POST /host/pull?disk=NAME&peers=A.B.C.D,...[&offset=BYTES][&count=BLOCKS]
//
// Sends pull messages (pull_message.h) for the disk's blocks: all of them,
// or `count` blocks from byte offset `offset` on (a multiple of 131072 below
// the disk's size; 0 when left out), as far as the disk reaches. The
// requester is this PC as the first peer sees it: the local address of a
// UDP socket connected towards the first peer, with the host's HTTP port as
// the push port. The peers, in order, are the ring; every one must share
// the first three dotted parts with the requester address, since the
// message names a peer by its last part only. The messages go, in order,
// from a UDP socket of the host's own (not the plug-in's), to port
// `peer_port` of the peers in turn: message k goes first to ring position
// k mod m (of m), and walks the whole ring from there (its origin and hop
// index are that position), so that the peers share the pushes. The peers'
// replies come back to that socket; nobody reads them.
//
// With the host's tally (block_tally.h) the messages are paced. A peer runs
// only so many pushes at once and relays the blocks it has no room for, and
// the last peer of the ring drops what is left, so a burst of messages for a
// large disk would lose blocks. A message goes only when the blocks asked
// for that have not arrived yet (are not held in the tally), with its own,
// are at most `window_blocks` (or none are waiting). When none of the
// waiting blocks arrives for `stall`, they are written off (a stall) and
// the next message goes all the same; after kPullStallsInARow stalls in a
// row nobody is serving, and the rest goes unpaced. So the route answers
// once the last message is sent, at most a few stalls later than unpaced.
//
// 200 once the messages are sent:
//   {"disk":NAME,"requester":"A.B.C.D","push_port":P,"messages":N,"offsets":N,
//    "stalls":N}
// 400 {"error":...}: no or an unknown disk, no peers, a peer that is not a
// dotted IPv4 address, more than 255 peers, a peer outside the requester's
// /24 network or out of reach, an offset or count that is not a decimal
// number, an offset that is not a block's or lies past the disk's end, a
// count of 0, or another query member. 500 when a socket fails.
// Names and values are percent-decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/http/http_answer.h"
#include "host/http/http_route.h"
#include "host/program/block_tally.h"
#include "host/program/host_disks.h"
#include "host/program/pull_message.h"

namespace tarnwick::host {

// Two full messages: what one peer of this plug-in serves at once (64
// pushes of 8 blocks) with room to spare.
inline constexpr uint64_t kPullWindowBlocks = 512;
inline constexpr std::chrono::milliseconds kPullStall{1000};
inline constexpr size_t kPullStallsInARow = 3;

struct PullSettings {
  uint16_t push_port = 0;             // the host's HTTP port
  uint16_t peer_port = kPeerUdpPort;  // where the peers listen
  uint64_t window_blocks = kPullWindowBlocks;
  std::chrono::milliseconds stall = kPullStall;
};

// `tally` (null: no pacing) has an entry per disk of `disks`, in order;
// the messages sent are counted in it.
HttpAnswer AnswerPull(const std::vector<HostDisk>& disks, const PullSettings& settings,
                      const HttpRouteRequest& request, BlockTally* tally = nullptr);

}  // namespace tarnwick::host
