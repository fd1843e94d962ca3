#include "server/api_routes.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "metrics/exposition.h"
#include "server/block_digests.h"
#include "server/disk_catalogue.h"
#include "server/metrics_text.h"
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
  json by_disk = json::object();
  for (size_t i = 0; i < s.disks.size(); ++i) {
    const std::string name = i < ServerStats::kMaxTrackedDisks ? context.catalogue.disks()[i]->name()
                                                               : std::string(ServerStats::kOtherDisks);
    by_disk[name] = {{"bytes", s.disks[i].data_bytes}, {"requests", s.disks[i].data_requests}};
  }
  json by_pc = json::object();
  for (const auto& pc : s.pcs) {
    by_pc[pc.address] = {
        {"bytes", pc.sent_bytes}, {"data_bytes", pc.data_bytes}, {"requests", pc.data_requests}};
  }
  json by_route = json::object();
  for (size_t r = 0; r < ServerStats::kRoutes; ++r) {
    by_route[std::string(ServerStats::RouteName(static_cast<ServerStats::Route>(r)))] = s.http_by_route[r];
  }
  return {
      {"requests", {{"data", s.data_requests}, {"list", s.list_requests}, {"named", s.named_requests}}},
      {"data_by_origin",
       {{"demand", s.data_by_origin[0]},
        {"demand_class_254", s.data_by_origin[1]},
        {"read_ahead", s.data_by_origin[2]},
        {"other", s.data_by_origin[3]}}},
      {"data_bytes_by_origin",
       {{"demand", s.data_bytes_by_origin[0]},
        {"demand_class_254", s.data_bytes_by_origin[1]},
        {"read_ahead", s.data_bytes_by_origin[2]},
        {"other", s.data_bytes_by_origin[3]}}},
      {"tunnels",
       {{"opened", s.tunnels},
        {"with_cookie", s.tunnels_with_cookie},
        {"without_cookie", s.tunnels - s.tunnels_with_cookie},
        {"open", s.tunnels_open},
        {"last_cookie", s.last_cookie}}},
      {"data_bytes_sent", bytes},
      {"by_disk", by_disk},
      {"by_pc", by_pc},
      {"tracked_limits", {{"pcs", ServerStats::kMaxTrackedPcs}, {"disks", ServerStats::kMaxTrackedDisks}}},
      {"pushes", s.pushes},
      {"http_requests", s.http_requests},
      {"http_requests_by_route", by_route},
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

// The value of `name` in the query of `target`: nothing when it is missing,
// and `*twice` set when it is given more than once.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view name,
                                           bool* twice) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(query + 1);
  std::optional<std::string_view> value;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.size() <= name.size() || pair.substr(0, name.size()) != name ||
        pair[name.size()] != '=')
      continue;
    if (value) *twice = true;
    value = pair.substr(name.size() + 1);
  }
  return value;
}

bool ParseKey(std::string_view hex, DiskKey* key) {
  if (hex.size() != 2 * kDiskKeySize) return false;
  for (std::size_t i = 0; i < kDiskKeySize; ++i) {
    unsigned byte = 0;
    const char* begin = hex.data() + 2 * i;
    const auto [end, ec] = std::from_chars(begin, begin + 2, byte, 16);
    if (ec != std::errc() || end != begin + 2) return false;
    (*key)[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

// Plain decimal digits only: no sign, no blanks, no overflow.
bool ParseCount(std::string_view digits, uint64_t* value) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

ApiAnswer Digests(std::string_view target, const ServerContext& context) {
  bool twice = false;
  const auto key_text = QueryValue(target, "key", &twice);
  const auto first_text = QueryValue(target, "first", &twice);
  const auto count_text = QueryValue(target, "count", &twice);
  DiskKey key{};
  uint64_t first = 0;
  uint64_t count = 0;
  if (!key_text || !ParseKey(*key_text, &key) || twice) {
    return Refusal(400, "key must be given once, as 40 hexadecimal digits");
  }
  if (!first_text || !count_text || !ParseCount(*first_text, &first) ||
      !ParseCount(*count_text, &count)) {
    return Refusal(400, "first and count must be given once, as decimal block numbers");
  }
  if (count == 0 || count > kMaxDigestCount) {
    return Refusal(400, "count must be 1 to " + std::to_string(kMaxDigestCount));
  }
  const Disk* disk = context.catalogue.Find(key.data());
  if (disk == nullptr) return Refusal(404, "no disk has this key");
  const uint64_t blocks = context.digests->BlockCount(disk->index());
  if (first >= blocks || count > blocks - first) {
    return Refusal(400, "the disk has " + std::to_string(blocks) + " blocks");
  }
  ApiAnswer answer{200, "application/octet-stream", {}};
  unsigned retry_after = 0;
  switch (context.digests->Copy(disk->index(), first, static_cast<uint32_t>(count), &answer.body,
                                &retry_after)) {
    case BlockDigests::Range::kReady:
      return answer;
    case BlockDigests::Range::kNotReady: {
      ApiAnswer later = Refusal(503, "these digests are not computed yet");
      later.retry_after = retry_after;
      return later;
    }
    case BlockDigests::Range::kFailed:
      break;
  }
  return Refusal(500, "the image could not be read for these blocks");
}

}  // namespace

ServerStats::Route ApiRoute(std::string_view target) {
  using Route = ServerStats::Route;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.substr(0, 9) == "/api/echo") return Route::kEcho;
  for (const Route route : {Route::kPing, Route::kDisks, Route::kStats, Route::kBytes,
                            Route::kDigests, Route::kMetrics}) {
    if (path == ServerStats::RouteName(route)) return route;
  }
  return Route::kOtherRoute;
}

ApiAnswer AnswerApiRequest(const ApiRequest& request, const ServerContext& context) {
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path.substr(0, 9) == "/api/echo") return {200, "text/plain", std::string(request.raw)};
  json body;
  if (path == "/api/ping") {
    body = {{"ok", true}};
  } else if (path == "/api/disks") {
    body = Disks(context.catalogue);
  } else if (path == "/api/stats") {
    body = Stats(context);
  } else if (path == "/metrics") {
    if (!request.is_get) return Refusal(405, "method not allowed");
    return {200, std::string(metrics::kExpositionContentType), MetricsText(context)};
  } else if (path != "/api/bytes" && !(path == "/api/digests" && context.digests != nullptr)) {
    return Refusal(404, "not found");
  }
  if (!request.is_get) return Refusal(405, "method not allowed");
  if (path == "/api/digests") return Digests(request.target, context);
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
