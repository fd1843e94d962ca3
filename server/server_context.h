// What every connection of the server shares. All of it is created before
// the I/O threads start and outlives every connection.
#pragma once

#include <string_view>

namespace tarnwick::server {

class BlockDigests;
class DiskCatalogue;
class FaultPlan;
class ServerStats;
class TunnelRegistry;

struct ServerContext {
  const DiskCatalogue& catalogue;
  ServerStats& stats;
  FaultPlan& faults;
  TunnelRegistry& tunnels;
  // Null when the server was started with --no-digests.
  const BlockDigests* digests;
  // Demand replies before read-ahead ones (ServerOptions::demand_first).
  bool demand_first = false;
};

}  // namespace tarnwick::server
