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

struct PeerOptions {
  // Connecting to the requester must finish within this.
  uint32_t connect_limit_ms = 10000;
  // Each answer of the peer must come within this of its read's start.
  uint32_t answer_limit_ms = 30000;
  // The UDP port that relays go to.
  uint16_t relay_port = kPeerPort;
  // Who may be pushed or relayed to; null: the interface rule.
  std::shared_ptr<AddressPolicy> policy;
};

}  // namespace tarnwick::peer
