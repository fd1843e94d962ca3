#include "server/server_stats.h"

namespace tarnwick::server {

namespace {

constexpr unsigned kCodeValues[ServerStats::kCodes - 1] = {200, 400, 404, 405, 500, 503};
constexpr std::string_view kCodeNames[ServerStats::kCodes] = {"200", "400", "404", "405",
                                                              "500", "503", "other"};
constexpr std::string_view kRouteNames[ServerStats::kRoutes] = {
    "/api/ping", "/api/disks", "/api/stats", "/api/bytes", "/api/digests", "/api/echo",
    "/metrics",  "other"};

}  // namespace

std::string_view ServerStats::RouteName(Route route) { return kRouteNames[static_cast<size_t>(route)]; }

size_t ServerStats::CodeSlot(unsigned status) {
  for (size_t i = 0; i < kCodes - 1; ++i) {
    if (kCodeValues[i] == status) return i;
  }
  return kCodes - 1;
}

std::string_view ServerStats::CodeName(size_t slot) { return kCodeNames[slot < kCodes ? slot : kCodes - 1]; }

ServerStats::ServerStats(size_t disk_count)
    : disk_count_(disk_count),
      data_bytes_(new std::atomic<uint64_t>[disk_count]),
      disks_(new DiskSlotCounts[kMaxTrackedDisks + 1]),
      pcs_(new PcSlotCounts[kMaxTrackedPcs + 1]) {
  for (size_t i = 0; i < disk_count; ++i) data_bytes_[i].store(0, std::memory_order_relaxed);
}

size_t ServerStats::PcSlot(std::string_view address) {
  std::lock_guard<std::mutex> lock(pc_mutex_);
  const std::string key(address);
  const auto found = pc_slots_.find(key);
  if (found != pc_slots_.end()) return found->second;
  if (pc_addresses_.size() >= kMaxTrackedPcs) return kOtherPcSlot;
  const size_t slot = pc_addresses_.size();
  pc_addresses_.push_back(key);
  pc_slots_.emplace(key, slot);
  return slot;
}

void ServerStats::CountRequest(Request type) {
  switch (type) {
    case Request::kData:
      data_requests_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Request::kList:
      list_requests_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Request::kNamed:
      named_requests_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void ServerStats::CountDataRequest(size_t pc, uint8_t sub_type, const size_t* disk_index) {
  data_requests_.fetch_add(1, std::memory_order_relaxed);
  data_by_origin_[OriginSlot(sub_type)].fetch_add(1, std::memory_order_relaxed);
  pcs_[pc].data_requests.fetch_add(1, std::memory_order_relaxed);
  if (disk_index != nullptr) disks_[DiskSlot(*disk_index)].data_requests.fetch_add(1, std::memory_order_relaxed);
}

void ServerStats::CountDataBytes(size_t pc, size_t disk_index, uint8_t sub_type, uint64_t bytes) {
  data_bytes_[disk_index].fetch_add(bytes, std::memory_order_relaxed);
  disks_[DiskSlot(disk_index)].data_bytes.fetch_add(bytes, std::memory_order_relaxed);
  data_bytes_by_origin_[OriginSlot(sub_type)].fetch_add(bytes, std::memory_order_relaxed);
  pcs_[pc].data_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void ServerStats::CountTunnelOpened(const std::string* cookie) {
  tunnels_.fetch_add(1, std::memory_order_relaxed);
  // `tunnels_` counts openings and never falls; this one falls again in CountTunnelClosed.
  tunnels_open_.fetch_add(1, std::memory_order_relaxed);
  if (cookie == nullptr) return;
  tunnels_with_cookie_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(cookie_mutex_);
  last_cookie_ = *cookie;
}

void ServerStats::CountHttpRequest(Route route) {
  http_requests_.fetch_add(1, std::memory_order_relaxed);
  http_by_route_[static_cast<size_t>(route)].fetch_add(1, std::memory_order_relaxed);
}

void ServerStats::CountHttpAnswer(Route route, unsigned status, uint64_t bytes) {
  const size_t r = static_cast<size_t>(route);
  http_answers_[r][CodeSlot(status)].fetch_add(1, std::memory_order_relaxed);
  http_bytes_by_route_[r].fetch_add(bytes, std::memory_order_relaxed);
}

ServerStats::Snapshot ServerStats::Take() const {
  const auto load = [](const std::atomic<uint64_t>& count) { return count.load(std::memory_order_relaxed); };
  Snapshot s;
  s.data_requests = load(data_requests_);
  for (size_t i = 0; i < kOrigins; ++i) {
    s.data_by_origin[i] = load(data_by_origin_[i]);
    s.data_bytes_by_origin[i] = load(data_bytes_by_origin_[i]);
  }
  s.list_requests = load(list_requests_);
  s.named_requests = load(named_requests_);
  s.bad_input = load(bad_input_);
  s.tunnels = load(tunnels_);
  s.tunnels_with_cookie = load(tunnels_with_cookie_);
  const int64_t open = tunnels_open_.load(std::memory_order_relaxed);
  s.tunnels_open = open < 0 ? 0 : static_cast<uint64_t>(open);
  s.http_requests = load(http_requests_);
  for (size_t r = 0; r < kRoutes; ++r) {
    s.http_by_route[r] = load(http_by_route_[r]);
    s.http_bytes_by_route[r] = load(http_bytes_by_route_[r]);
    for (size_t c = 0; c < kCodes; ++c) s.http_answers[r][c] = load(http_answers_[r][c]);
  }
  s.pushes = load(pushes_);
  s.data_bytes.resize(disk_count_);
  for (size_t i = 0; i < disk_count_; ++i) s.data_bytes[i] = load(data_bytes_[i]);
  const size_t tracked_disks = disk_count_ < kMaxTrackedDisks ? disk_count_ : kMaxTrackedDisks;
  const size_t disk_slots = disk_count_ > kMaxTrackedDisks ? kMaxTrackedDisks + 1 : tracked_disks;
  s.disks.resize(disk_slots);
  for (size_t i = 0; i < disk_slots; ++i) {
    s.disks[i].data_bytes = load(disks_[i].data_bytes);
    s.disks[i].data_requests = load(disks_[i].data_requests);
  }
  {
    std::lock_guard<std::mutex> lock(cookie_mutex_);
    s.last_cookie = last_cookie_;
  }
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(pc_mutex_);
    addresses = pc_addresses_;
  }
  const auto pc_counts = [&](size_t slot, std::string address) {
    PcCounts c;
    c.address = std::move(address);
    c.sent_bytes = load(pcs_[slot].sent_bytes);
    c.data_bytes = load(pcs_[slot].data_bytes);
    c.data_requests = load(pcs_[slot].data_requests);
    return c;
  };
  s.pcs.reserve(addresses.size() + 1);
  for (size_t i = 0; i < addresses.size(); ++i) s.pcs.push_back(pc_counts(i, std::move(addresses[i])));
  PcCounts other = pc_counts(kOtherPcSlot, std::string(kOtherPcs));
  if (other.sent_bytes != 0 || other.data_bytes != 0 || other.data_requests != 0) s.pcs.push_back(std::move(other));
  return s;
}

}  // namespace tarnwick::server
