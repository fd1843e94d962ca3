#include "host/program/figure_routes.h"

#include <string>

#include "host/program/host_metrics.h"
#include "host/program/host_status.h"
#include "host/program/pull_message.h"
#include "metrics/exposition.h"
#include "platform/process_usage.h"

namespace tarnwick::host {

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void AddFigureRoutes(HttpServer* http, const FigureSources& sources) {
  http->AddRoute(http_verb::get, "/metrics", [sources](const HttpRouteRequest&) {
    HostMetricsInput input{sources.disks, sources.nbd, sources.figures, sources.tally};
    if (sources.vouching != nullptr) input.vouches = sources.vouching->Current();
    if (sources.nbd_connections) input.nbd_connections = sources.nbd_connections();
    input.capacity_bytes = sources.capacity_bytes;
    input.uptime_s = SecondsSince(sources.started_at);
    input.process = platform::CurrentProcessUsage();
    return HttpAnswer{200, std::string(metrics::kExpositionContentType), HostMetricsText(input)};
  });
  std::vector<HistoryDisk> disks;
  for (const HostDisk& disk : *sources.disks) {
    disks.push_back(HistoryDisk{disk.name, ExportUri(sources.nbd, disk.name), disk.size});
  }
  std::optional<uint64_t> capacity_blocks;
  if (sources.capacity_bytes) capacity_blocks = *sources.capacity_bytes / kBlockBytes;
  http->AddRoute(
      http_verb::get, "/host/history", [disks, capacity_blocks, sources](const HttpRouteRequest&) {
        return JsonAnswer(200, HostHistoryJson(SecondsSince(sources.started_at), capacity_blocks,
                                               disks, sources.history->Samples()));
      });
}

}  // namespace tarnwick::host
