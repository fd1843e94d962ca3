// The host's routes for its own figures: GET /metrics (host_metrics.h) and
// GET /host/history (host_history.h), added to its HTTP server.
//
// Both answer from what the sources hold now and never wait: the history's
// samples are taken by its sampler's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/http/http_server.h"
#include "host/program/block_tally.h"
#include "host/program/disk_figures.h"
#include "host/program/host_disks.h"
#include "host/program/host_history.h"
#include "host/program/host_options.h"
#include "host/program/vouching_watch.h"

namespace tarnwick::host {

struct FigureSources {
  // All outlive the server's routes.
  const std::vector<HostDisk>* disks = nullptr;
  HostEndpoint nbd;  // for the export URIs
  const HostFigures* figures = nullptr;
  const BlockTally* tally = nullptr;
  const HostHistory* history = nullptr;
  const VouchingWatch* vouching = nullptr;  // null: the server is not asked
  std::function<size_t()> nbd_connections;  // empty: not shown
  std::optional<uint64_t> capacity_bytes;   // the plug-in's configured capacity
  std::chrono::steady_clock::time_point started_at;
};

void AddFigureRoutes(HttpServer* http, const FigureSources& sources);

}  // namespace tarnwick::host
