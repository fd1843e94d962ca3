// The peers' datagrams as they reach the plug-in object (OnDatagram):
//
//   "disc" of this PC's group (peer_messages.h)  answered with "disc".
//   "pull" of a valid length                     answered with "RePu", then:
//     - every wanted block this PC holds (in whatever state) is pinned and
//       pushed to the requester's HTTP server, at most kMaxBlocksPerPush per
//       push connection, in the order of the message (httpPostSeg). Its
//       offset reads -1 from then on. A connection that finds no place among
//       the open pushes (open_pushes.h) is not made: its offsets stay as
//       they were, for the peers behind.
//     - unless every wanted offset is pushed, the message, with the pushed
//       offsets -1 and the next hop index, goes on to the next ring position
//       on the relay port (NextHop: not past the origin, not without a ring).
//   anything else                                ignored.
//
// The address rule (address_policy.h) decides whom a pull may reach: a pull
// whose requester it refuses is ignored as a whole, and a relay to an
// address it refuses is not sent. Replies always go to the sender. Nothing
// is logged for a datagram that is ignored.
//
// Called on channel client I/O threads, several at once; keeps no state
// between calls. The provider map's lock and a provider's index lock are
// taken one after the other, never together.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "peer/address_policy.h"
#include "peer/peer_options.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::cache {
class CDataProvider;
}
namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

class OpenPushes;
class udp_server;

// The provider map as pulls reach it.
class PulledDiskSource {
 public:
  // The registered provider of the disk `key` (20 bytes) with a reference
  // for the caller (given back with Release), or null. Never creates one.
  virtual cache::CDataProvider* FindPulledProvider(const uint8_t* key) = 0;

 protected:
  ~PulledDiskSource() = default;
};

struct DatagramContext {
  udp_server& udp;              // replies and relays leave through it
  boost::asio::io_context& io;  // the pushes run on it
  PulledDiskSource& disks;
  uint32_t discovery_value;  // of the host record; 0 until there is one
  const std::shared_ptr<OpenPushes>& pushes;
  AddressPolicy& policy;
  const PeerOptions& options;
  log::Logger& logger;
};

void HandleDatagram(const DatagramContext& context, const SocketAddress& sender,
                    const uint8_t* bytes, size_t length);

}  // namespace tarnwick::peer
