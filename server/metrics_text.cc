#include "server/metrics_text.h"

#include "metrics/exposition.h"
#include "server/disk_catalogue.h"
#include "server/server_stats.h"

namespace tarnwick::server {

namespace {

constexpr std::string_view kOriginNames[ServerStats::kOrigins] = {"demand", "class254", "read_ahead",
                                                                  "other"};

using metrics::ExpositionWriter;
using Route = ServerStats::Route;

std::string_view RouteLabel(size_t route) { return ServerStats::RouteName(static_cast<Route>(route)); }

void Origins(ExpositionWriter& w, const ServerStats::Snapshot& s) {
  w.Counter("tarnwick_server_data_requests_total",
            "Data requests, by why the PC fetched the block (the request's sub-type).");
  for (size_t i = 0; i < ServerStats::kOrigins; ++i) w.Value({{"origin", kOriginNames[i]}}, s.data_by_origin[i]);
  w.Counter("tarnwick_server_data_sent_bytes_total",
            "Body bytes of data replies, by why the PC fetched the block.");
  for (size_t i = 0; i < ServerStats::kOrigins; ++i) {
    w.Value({{"origin", kOriginNames[i]}}, s.data_bytes_by_origin[i]);
  }
  w.Counter("tarnwick_server_requests_total", "Tunnel requests, by type.");
  w.Value({{"type", "data"}}, s.data_requests);
  w.Value({{"type", "list"}}, s.list_requests);
  w.Value({{"type", "named"}}, s.named_requests);
}

void Pcs(ExpositionWriter& w, const ServerStats::Snapshot& s) {
  w.Counter("tarnwick_server_pc_data_requests_total", "Data requests, by the PC's address.");
  for (const auto& pc : s.pcs) w.Value({{"pc", pc.address}}, pc.data_requests);
  w.Counter("tarnwick_server_pc_data_sent_bytes_total", "Body bytes of data replies, by the PC's address.");
  for (const auto& pc : s.pcs) w.Value({{"pc", pc.address}}, pc.data_bytes);
  w.Counter("tarnwick_server_pc_sent_bytes_total",
            "Every byte written to the PC's connections (tunnel frames and HTTP answers), by its address.");
  for (const auto& pc : s.pcs) w.Value({{"pc", pc.address}}, pc.sent_bytes);
  w.Gauge("tarnwick_server_pcs_tracked", "PC addresses with counts of their own; the rest count as pc=\"other\".");
  uint64_t tracked = 0;
  for (const auto& pc : s.pcs) tracked += pc.address != ServerStats::kOtherPcs ? 1 : 0;
  w.Value({}, tracked);
}

void Disks(ExpositionWriter& w, const ServerStats::Snapshot& s, const DiskCatalogue& catalogue) {
  const auto name = [&](size_t i) -> std::string_view {
    return i < ServerStats::kMaxTrackedDisks ? std::string_view(catalogue.disks()[i]->name())
                                             : ServerStats::kOtherDisks;
  };
  w.Counter("tarnwick_server_disk_data_requests_total", "Data requests, by the disk they name.");
  for (size_t i = 0; i < s.disks.size(); ++i) w.Value({{"disk", name(i)}}, s.disks[i].data_requests);
  w.Counter("tarnwick_server_disk_data_sent_bytes_total", "Body bytes of data replies, by disk.");
  for (size_t i = 0; i < s.disks.size(); ++i) w.Value({{"disk", name(i)}}, s.disks[i].data_bytes);
}

void Connections(ExpositionWriter& w, const ServerStats::Snapshot& s) {
  w.Gauge("tarnwick_server_tunnels_open", "Tunnel connections open now.");
  w.Value({}, s.tunnels_open);
  w.Counter("tarnwick_server_tunnels_opened_total", "Tunnel connections upgraded.");
  w.Value({}, s.tunnels);
  w.Counter("tarnwick_server_messages_pushed_total", "Unsolicited messages written to tunnels.");
  w.Value({}, s.pushes);
  w.Counter("tarnwick_server_bad_input_total", "Connections closed for bad input.");
  w.Value({}, s.bad_input);
}

void Http(ExpositionWriter& w, const ServerStats::Snapshot& s) {
  w.Counter("tarnwick_server_http_requests_total", "HTTP requests as they arrive, by route.");
  for (size_t r = 0; r < ServerStats::kRoutes; ++r) w.Value({{"route", RouteLabel(r)}}, s.http_by_route[r]);
  w.Counter("tarnwick_server_http_responses_total", "HTTP answers written, by route and status code.");
  for (size_t r = 0; r < ServerStats::kRoutes; ++r) {
    for (size_t c = 0; c < ServerStats::kCodes; ++c) {
      // Only the pairs that happened: most routes answer one or two codes.
      if (s.http_answers[r][c] == 0) continue;
      w.Value({{"route", RouteLabel(r)}, {"code", ServerStats::CodeName(c)}}, s.http_answers[r][c]);
    }
  }
  w.Counter("tarnwick_server_http_sent_bytes_total", "Bytes of HTTP answers, head and body, by route.");
  for (size_t r = 0; r < ServerStats::kRoutes; ++r) {
    w.Value({{"route", RouteLabel(r)}}, s.http_bytes_by_route[r]);
  }
}

}  // namespace

std::string MetricsText(const ServerContext& context) {
  const ServerStats::Snapshot s = context.stats.Take();
  ExpositionWriter w;
  Origins(w, s);
  Pcs(w, s);
  Disks(w, s, context.catalogue);
  Connections(w, s);
  Http(w, s);
  return w.Take();
}

}  // namespace tarnwick::server
