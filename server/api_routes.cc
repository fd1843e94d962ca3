#include "server/api_routes.h"

#include <nlohmann/json.hpp>

#include "server/disk_catalogue.h"
#include "server/server_stats.h"

namespace tarnwick::server {

namespace {

using nlohmann::json;

json Disks(const DiskCatalogue& catalogue) {
  json disks = json::array();
  for (const auto& disk : catalogue.disks()) {
    disks.push_back({{"name", disk->name()},
                     {"key", disk->key_hex()},
                     {"size", disk->size()},
                     {"app", disk->app()}});
  }
  return disks;
}

json Stats(const ServerContext& context) {
  const ServerStats::Snapshot s = context.stats.Take();
  json bytes = json::object();
  for (const auto& disk : context.catalogue.disks()) bytes[disk->name()] = s.data_bytes[disk->index()];
  return {
      {"requests", {{"data", s.data_requests}, {"list", s.list_requests}, {"named", s.named_requests}}},
      {"data_by_origin",
       {{"demand", s.data_by_origin[0]},
        {"demand_class_254", s.data_by_origin[1]},
        {"read_ahead", s.data_by_origin[2]},
        {"other", s.data_by_origin[3]}}},
      {"tunnels",
       {{"opened", s.tunnels},
        {"with_cookie", s.tunnels_with_cookie},
        {"without_cookie", s.tunnels - s.tunnels_with_cookie},
        {"open", s.tunnels_open},
        {"last_cookie", s.last_cookie}}},
      {"data_bytes_sent", bytes},
      {"pushes", s.pushes},
      {"http_requests", s.http_requests},
      {"bad_input", s.bad_input},
  };
}

// Header values that end up here (the cookie) need not be UTF-8; they must
// not make the answer fail.
std::string Dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

ApiAnswer AnswerApiRequest(bool is_get, std::string_view target, const ServerContext& context) {
  const std::string_view path = target.substr(0, target.find('?'));
  json body;
  if (path == "/api/ping") {
    body = {{"ok", true}};
  } else if (path == "/api/disks") {
    body = Disks(context.catalogue);
  } else if (path == "/api/stats") {
    body = Stats(context);
  } else {
    return {404, Dump({{"ok", false}, {"error", "not found"}})};
  }
  if (!is_get) return {405, Dump({{"ok", false}, {"error", "method not allowed"}})};
  return {200, Dump(body)};
}

}  // namespace tarnwick::server
