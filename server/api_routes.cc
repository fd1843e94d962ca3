/*
 * Turns one complete HTTP request into a complete answer in memory and leaves the sending to its
 * caller. AnswerApiRequest picks the route by path; the helpers above it build a JSON value or the
 * pattern bytes, and errors take the same JSON route through Refusal. Disk facts come from the
 * catalogue and counters from the context's stats, both only read here.
 */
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
  // All the counters below come from this one Take, not from separate reads while the answer is
  // put together.
  const ServerStats::Snapshot s = context.stats.Take();
  json bytes = json::object();
  // Counts are stored by disk index but reported by name; names can serve as JSON keys because the
  // catalogue refuses duplicates.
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

// The n of "?n=N" (or "&n=N"); false when it is missing, not decimal, or
// above the limit.
bool ByteCount(std::string_view target, std::size_t* n) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = target.substr(query + 1);
  // Walks the pairs between ampersands: for "?a=1&n=20" it skips "a=1" and then parses "20". The
  // first "n=" decides; a bad one fails even if a good one follows.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.substr(0, 2) != "n=") continue;
    const std::string_view digits = pair.substr(2);
    // Nine digits stay below 1,000,000,000, so the sum fits a 32-bit size_t and the limit check
    // sees the true value. Zero padding counts as digits too: "0000000001" is refused.
    if (digits.empty() || digits.size() > 9) return false;
    std::size_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > kApiBytesLimit) return false;
    *n = value;
    return true;
  }
  return false;
}

std::string PatternBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // The shifted term in the pattern keeps 8 KiB blocks from being alike: byte 0 is 0, byte 8192 is
  // 1.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(ApiPatternByte(i));
  return bytes;
}

ApiAnswer Refusal(unsigned status, const std::string& error) {
  return {status, "application/json", Dump({{"ok", false}, {"error", error}})};
}

}  // namespace

ApiAnswer AnswerApiRequest(const ApiRequest& request, const ServerContext& context) {
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  // Tested before the method check, and by prefix, so a POST to /api/echo/x is answered as well.
  // The raw view is copied because the answer must own its body.
  if (path.substr(0, 9) == "/api/echo") return {200, "text/plain", std::string(request.raw)};
  json body;
  if (path == "/api/ping") {
    body = {{"ok", true}};
  } else if (path == "/api/disks") {
    body = Disks(context.catalogue);
  } else if (path == "/api/stats") {
    body = Stats(context);
  } else if (path != "/api/bytes") {
    return Refusal(404, "not found");
  }
  // Unknown paths have already left with 404, so POST /api/ping gets 405 but POST /nowhere gets
  // 404.
  if (!request.is_get) return Refusal(405, "method not allowed");
  if (path == "/api/bytes") {
    std::size_t n = 0;
    if (!ByteCount(request.target, &n)) {
      return Refusal(400, "n must be a byte count of at most " + std::to_string(kApiBytesLimit));
    }
    return {200, "application/octet-stream", PatternBytes(n)};
  }
  return {200, "application/json", Dump(body)};
}

}  // namespace tarnwick::server
