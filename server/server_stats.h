// Counts of what the server has done, for tests and benchmarks.
//
// Every count is a relaxed atomic (the last cookie has a small lock of its
// own), so any connection thread adds to them without waiting; `Take`
// returns a snapshot that may be a moment behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

class ServerStats {
 public:
  enum class Request { kData, kList, kNamed };

  explicit ServerStats(size_t disk_count);
  ServerStats(const ServerStats&) = delete;
  ServerStats& operator=(const ServerStats&) = delete;

  void CountRequest(Request type);
  // The sub-type of a data request: why the client fetched it (0 demand,
  // 1 demand of request class 254, 2 read-ahead, anything else other).
  void CountDataOrigin(uint8_t sub_type) {
    data_by_origin_[sub_type < kOrigins - 1 ? sub_type : kOrigins - 1].fetch_add(
        1, std::memory_order_relaxed);
  }
  // A connection closed for bad input.
  void CountBadInput() { bad_input_.fetch_add(1, std::memory_order_relaxed); }
  // A tunnel connection upgraded; `cookie` is null when its head had no cookie.
  void CountTunnelOpened(const std::string* cookie);
  void CountTunnelClosed() { tunnels_open_.fetch_sub(1, std::memory_order_relaxed); }
  void CountHttpRequest() { http_requests_.fetch_add(1, std::memory_order_relaxed); }
  void CountPush() { pushes_.fetch_add(1, std::memory_order_relaxed); }
  // Body bytes of data replies written for the disk at `disk_index`.
  void CountDataBytes(size_t disk_index, uint64_t bytes) {
    data_bytes_[disk_index].fetch_add(bytes, std::memory_order_relaxed);
  }

  static constexpr size_t kOrigins = 4;

  struct Snapshot {
    uint64_t data_requests = 0;
    uint64_t data_by_origin[kOrigins] = {};
    uint64_t list_requests = 0;
    uint64_t named_requests = 0;
    uint64_t bad_input = 0;
    uint64_t tunnels = 0;
    uint64_t tunnels_with_cookie = 0;
    uint64_t tunnels_open = 0;
    std::string last_cookie;  // empty when no tunnel had a cookie
    uint64_t http_requests = 0;
    uint64_t pushes = 0;
    std::vector<uint64_t> data_bytes;  // by disk index
  };
  Snapshot Take() const;

 private:
  const size_t disk_count_;
  std::atomic<uint64_t> data_requests_{0};
  std::atomic<uint64_t> data_by_origin_[kOrigins] = {};
  std::atomic<uint64_t> list_requests_{0};
  std::atomic<uint64_t> named_requests_{0};
  std::atomic<uint64_t> bad_input_{0};
  std::atomic<uint64_t> tunnels_{0};
  std::atomic<uint64_t> tunnels_with_cookie_{0};
  std::atomic<int64_t> tunnels_open_{0};
  std::atomic<uint64_t> http_requests_{0};
  std::atomic<uint64_t> pushes_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> data_bytes_;
  mutable std::mutex cookie_mutex_;
  std::string last_cookie_;  // guarded by cookie_mutex_
};

}  // namespace tarnwick::server
