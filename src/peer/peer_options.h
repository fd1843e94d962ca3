// The fixed limits of the peer exchange, in one place, and the address rule
// of its pushes and relays.
//
// The defaults are the product's values (and, with a null policy, the
// interface rule of address_policy.h). Tests build the plug-in object with
// shorter limits, another relay port and a rule of their own; production
// code keeps the defaults and never takes these from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "peer/address_policy.h"
#include "peer/peer_messages.h"

namespace tarnwick::peer {

// A push connection carries at most this many blocks; a pull that finds more
// gets more connections.
inline constexpr uint32_t kMaxBlocksPerPush = 8;
// Push connections open at once, over all pulls.
inline constexpr size_t kMaxOpenPushes = 64;
// What a push reads of each answer of the peer.
inline constexpr uint64_t kAnswerBodyLimit = 8 * 1024 * 1024;
inline constexpr uint32_t kAnswerHeaderLimit = 8192;
// A push that waits for a pending block re-checks it at least this often.
inline constexpr uint32_t kPendingCheckStepMs = 50;
// The memory the push checks may keep in block digests (digest_store.h):
// 16 MiB hold the digests of 64 GiB of disk.
inline constexpr uint64_t kDigestBudgetBytes = 16u * 1024u * 1024u;

struct PeerOptions {
  // Connecting to the requester must finish within this.
  uint32_t connect_limit_ms = 10000;
  // Each answer of the peer must come within this of its read's start.
  uint32_t answer_limit_ms = 30000;
  // The UDP port that relays go to.
  uint16_t relay_port = kPeerPort;
  // Who may be pushed or relayed to; null: the interface rule.
  std::shared_ptr<AddressPolicy> policy;

  // Whether pushes are checked against the data server's digests where it
  // vouches (server_vouching.h). False only for tests whose scripted server
  // speaks nothing but the tunnel: pushes are then taken as from a server
  // without the digest route, and the server is never asked.
  bool check_pushes = true;
  // The data server's HTTP answers to the checks: connect and whole limits.
  uint32_t server_connect_limit_ms = 5000;
  uint32_t server_answer_limit_ms = 10000;
  // An unknown answer is asked again after this long.
  uint32_t server_retry_ms = 3000;
  // Bytes of block digests kept at most (digest_store.h).
  uint64_t digest_budget = kDigestBudgetBytes;
};

}  // namespace tarnwick::peer
