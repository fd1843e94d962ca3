// The server's GET /metrics answer: its counts (server_stats.h) in the
// Prometheus text format, every name prefixed tarnwick_server_.
//
//   data_requests_total{origin}         data requests; origin is the sub-type
//   data_sent_bytes_total{origin}       of the request's fn: "demand" (0),
//                                       "class254" (1, demand reads of request
//                                       class 254), "read_ahead" (2), "other"
//                                       (any other value, as the host's own
//                                       large reads may carry). Bytes are data
//                                       reply bodies.
//   requests_total{type}                requests by type: data, list, named
//   pc_data_requests_total{pc}          data requests, data reply bytes, and
//   pc_data_sent_bytes_total{pc}        every byte written (tunnel frames of
//   pc_sent_bytes_total{pc}             all kinds, HTTP answers) by the PC's
//                                       address; pc="other" past the cap
//   pcs_tracked                         addresses with counts of their own
//   disk_data_requests_total{disk}      data requests naming the disk, and
//   disk_data_sent_bytes_total{disk}    its data reply bytes, by disk name
//   tunnels_open                        tunnel connections open now
//   tunnels_opened_total                tunnel connections upgraded
//   messages_pushed_total               unsolicited messages written
//   http_requests_total{route}          HTTP requests as they arrive; route is
//                                       the API path, "other" for any other
//   http_responses_total{route,code}    HTTP answers written, by status code
//                                       (200 400 404 405 500 503, or "other")
//   http_sent_bytes_total{route}        bytes of those answers, head and body
//   bad_input_total                     connections closed for bad input
//
// Every label value comes from a bounded set: the server's own names, the
// disks of its command line, and at most ServerStats::kMaxTrackedPcs
// addresses.
#pragma once

#include <string>

#include "server/server_context.h"

namespace tarnwick::server {

std::string MetricsText(const ServerContext& context);

}  // namespace tarnwick::server
