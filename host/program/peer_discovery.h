// PeerDiscovery: finds the PCs of this host's group on one network interface
// and keeps a PeerList current with them (tarnwick-host --peers auto).
//
// On a thread of its own it broadcasts the discovery message of its group
// (discovery_message.h) from a UDP socket of its own, tied to the interface
// (platform::BindToInterface; where that is refused, it says so and goes on
// without) and bound to the interface's first IPv4 address, to the
// interface's broadcast address at the peers' port, so the messages stay on
// that interface's network. Every plug-in of the group on that
// network answers to this socket, this PC's own as well; the answers that
// count (IsPeerAnswer: from the peer port, inside the interface's /24, from
// none of this PC's addresses) make the roster (peer_roster.h).
//
// Timing: a round every `every`; the first kQuickRounds rounds come every
// `every / 4`, so that PCs starting together find each other within about a
// second. A PC that stays silent for `missed_rounds` whole rounds leaves the
// list (about 9 to 12 s with the defaults). Each round lists the interfaces
// again, so an address that comes late (or changes) is taken up then; a
// change of network empties the list.
//
// Joins, leaves and trouble (no such interface or address, a socket or send
// error, each said once until it clears) go to the log sink, one line each:
//   peer 10.0.0.7 joined (group 5 on eth0)
//   peer 10.0.0.7 left (silent for 3 rounds)
//
// Start and Stop are called from one thread; Stop waits for the thread and
// leaves the list as it was. The destructor stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/program/peer_list.h"
#include "platform/interface_addresses.h"

namespace tarnwick::host {

class PeerDiscovery {
 public:
  static constexpr unsigned kQuickRounds = 4;

  using Lister = std::function<bool(std::vector<platform::NamedInterfaceAddressV4>*)>;
  using Sink = std::function<void(const std::string& line)>;

  struct Settings {
    std::string interface;
    uint32_t group = 0;
    uint16_t peer_port = 48715;
    std::chrono::milliseconds every{3000};
    unsigned missed_rounds = 3;
    // This PC's interfaces (default: the system's).
    Lister lister;
    // Where the lines go (default: standard error, after "tarnwick-host: ").
    Sink sink;
  };

  PeerDiscovery(Settings settings, PeerList* list);
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // Starts the thread; the first round goes at once.
  void Start();
  void Stop();

 private:
  class Runner;
  std::shared_ptr<Runner> runner_;
};

}  // namespace tarnwick::host
