/*
 * Sorts requests and tunnel openings into counters and copies the counters out one by one, so a
 * snapshot taken under load need not be consistent in itself: a tunnel opened between two loads
 * can show in `tunnels_with_cookie` but not in `tunnels`.
 */
#include "server/server_stats.h"

namespace tarnwick::server {

ServerStats::ServerStats(size_t disk_count)
    : disk_count_(disk_count), data_bytes_(new std::atomic<uint64_t>[disk_count]) {
  // Before C++20 a default-constructed atomic holds no defined value, so the array needs these
  // stores before the first `fetch_add`.
  for (size_t i = 0; i < disk_count; ++i) data_bytes_[i].store(0, std::memory_order_relaxed);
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

void ServerStats::CountTunnelOpened(const std::string* cookie) {
  tunnels_.fetch_add(1, std::memory_order_relaxed);
  // `tunnels_` counts openings and never falls; this one falls again in CountTunnelClosed.
  tunnels_open_.fetch_add(1, std::memory_order_relaxed);
  if (cookie == nullptr) return;
  tunnels_with_cookie_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(cookie_mutex_);
  last_cookie_ = *cookie;
}

ServerStats::Snapshot ServerStats::Take() const {
  Snapshot s;
  s.data_requests = data_requests_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kOrigins; ++i) {
    s.data_by_origin[i] = data_by_origin_[i].load(std::memory_order_relaxed);
  }
  s.list_requests = list_requests_.load(std::memory_order_relaxed);
  s.named_requests = named_requests_.load(std::memory_order_relaxed);
  s.bad_input = bad_input_.load(std::memory_order_relaxed);
  s.tunnels = tunnels_.load(std::memory_order_relaxed);
  s.tunnels_with_cookie = tunnels_with_cookie_.load(std::memory_order_relaxed);
  // Closings are counted apart from openings, so the signed count may be seen below zero; -1 is
  // reported as 0 and not as 18446744073709551615.
  const int64_t open = tunnels_open_.load(std::memory_order_relaxed);
  s.tunnels_open = open < 0 ? 0 : static_cast<uint64_t>(open);
  s.http_requests = http_requests_.load(std::memory_order_relaxed);
  s.pushes = pushes_.load(std::memory_order_relaxed);
  s.data_bytes.resize(disk_count_);
  for (size_t i = 0; i < disk_count_; ++i) s.data_bytes[i] = data_bytes_[i].load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(cookie_mutex_);
    s.last_cookie = last_cookie_;
  }
  return s;
}

}  // namespace tarnwick::server
