// Counts of what the server has done, for tests, benchmarks and the
// operator (/api/stats and /metrics).
//
// Every count is a relaxed atomic, so any connection thread adds to them
// without waiting; `Take` returns a snapshot that may be a moment behind.
// Two small locks guard what is not a number: the last cookie, and the
// table of PC addresses (taken once per connection, to find its slot).
//
// Bounded memory: at most kMaxTrackedPcs PC addresses get counts of their
// own, in the order they first connect, and the first kMaxTrackedDisks
// disks of the command line; connections from further addresses, and
// further disks, are counted together under "other" (kOtherPcs,
// kOtherDisks). Slots are never given back, so a PC that reconnects keeps
// its counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::server {

class ServerStats {
 public:
  enum class Request { kData, kList, kNamed };

  static constexpr size_t kOrigins = 4;  // demand, class 254, read-ahead, other
  static constexpr size_t kMaxTrackedPcs = 1024;
  static constexpr size_t kMaxTrackedDisks = 256;
  // The names of the shared slots. No address has the first; no disk name
  // has a blank (options.cc), so none can be the second.
  static constexpr std::string_view kOtherPcs = "other";
  static constexpr std::string_view kOtherDisks = "other disks";

  // HTTP routes and answer codes as the counts tell them apart; a path the
  // API does not know is kOtherRoute, so outside input cannot add names.
  enum class Route { kPing, kDisks, kStats, kBytes, kDigests, kEcho, kMetrics, kOtherRoute, kCount };
  static constexpr size_t kRoutes = static_cast<size_t>(Route::kCount);
  static std::string_view RouteName(Route route);
  // 200, 400, 404, 405, 500, 503, and any other code together.
  static constexpr size_t kCodes = 7;
  static size_t CodeSlot(unsigned status);
  static std::string_view CodeName(size_t slot);  // "200" ... "other"

  explicit ServerStats(size_t disk_count);
  ServerStats(const ServerStats&) = delete;
  ServerStats& operator=(const ServerStats&) = delete;

  // The slot that counts what is done for the PC at `address` (its text
  // form, A.B.C.D or an IPv6 address); any thread.
  size_t PcSlot(std::string_view address);
  // The shared slot, also for a connection whose address is not known.
  static constexpr size_t kOtherPcSlot = kMaxTrackedPcs;

  // The counts below take the slot a connection got from PcSlot.
  void CountRequest(Request type);
  // A data request: the sub-type of its fn says why the client fetched it
  // (0 demand, 1 demand of request class 254, 2 read-ahead, anything else
  // other); `disk_index` is the disk it names (or none, for an unknown key).
  void CountDataRequest(size_t pc, uint8_t sub_type, const size_t* disk_index);
  // Body bytes of data replies written for that disk, origin and PC.
  void CountDataBytes(size_t pc, size_t disk_index, uint8_t sub_type, uint64_t bytes);
  // Every byte written to that PC's connections (tunnel frames of every
  // kind, HTTP answers).
  void CountSentBytes(size_t pc, uint64_t bytes) {
    pcs_[pc].sent_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A connection closed for bad input.
  void CountBadInput() { bad_input_.fetch_add(1, std::memory_order_relaxed); }
  // A tunnel connection upgraded; `cookie` is null when its head had no cookie.
  void CountTunnelOpened(const std::string* cookie);
  void CountTunnelClosed() { tunnels_open_.fetch_sub(1, std::memory_order_relaxed); }
  // An HTTP request as it arrives, and its answer when it is made.
  void CountHttpRequest(Route route);
  void CountHttpAnswer(Route route, unsigned status, uint64_t bytes);
  void CountPush() { pushes_.fetch_add(1, std::memory_order_relaxed); }

  struct PcCounts {
    std::string address;  // kOtherPcs for the shared slot
    uint64_t sent_bytes = 0;
    uint64_t data_bytes = 0;
    uint64_t data_requests = 0;
  };
  struct DiskCounts {
    uint64_t data_bytes = 0;
    uint64_t data_requests = 0;
  };

  struct Snapshot {
    uint64_t data_requests = 0;
    uint64_t data_by_origin[kOrigins] = {};
    uint64_t data_bytes_by_origin[kOrigins] = {};
    uint64_t list_requests = 0;
    uint64_t named_requests = 0;
    uint64_t bad_input = 0;
    uint64_t tunnels = 0;
    uint64_t tunnels_with_cookie = 0;
    uint64_t tunnels_open = 0;
    std::string last_cookie;  // empty when no tunnel had a cookie
    uint64_t http_requests = 0;
    uint64_t http_by_route[kRoutes] = {};
    uint64_t http_answers[kRoutes][kCodes] = {};
    uint64_t http_bytes_by_route[kRoutes] = {};
    uint64_t pushes = 0;
    std::vector<uint64_t> data_bytes;  // by disk index, every disk
    // The first min(disks, kMaxTrackedDisks) disks by index, then the
    // shared slot of the rest when there are more.
    std::vector<DiskCounts> disks;
    // Tracked addresses in the order they came, then the shared slot when
    // anything was counted there.
    std::vector<PcCounts> pcs;
  };
  Snapshot Take() const;

 private:
  struct PcSlotCounts {
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<uint64_t> data_bytes{0};
    std::atomic<uint64_t> data_requests{0};
  };
  struct DiskSlotCounts {
    std::atomic<uint64_t> data_bytes{0};
    std::atomic<uint64_t> data_requests{0};
  };
  static size_t OriginSlot(uint8_t sub_type) { return sub_type < kOrigins - 1 ? sub_type : kOrigins - 1; }
  size_t DiskSlot(size_t disk_index) const {
    return disk_index < kMaxTrackedDisks ? disk_index : kMaxTrackedDisks;
  }

  const size_t disk_count_;
  std::atomic<uint64_t> data_requests_{0};
  std::atomic<uint64_t> data_by_origin_[kOrigins] = {};
  std::atomic<uint64_t> data_bytes_by_origin_[kOrigins] = {};
  std::atomic<uint64_t> list_requests_{0};
  std::atomic<uint64_t> named_requests_{0};
  std::atomic<uint64_t> bad_input_{0};
  std::atomic<uint64_t> tunnels_{0};
  std::atomic<uint64_t> tunnels_with_cookie_{0};
  std::atomic<int64_t> tunnels_open_{0};
  std::atomic<uint64_t> http_requests_{0};
  std::atomic<uint64_t> http_by_route_[kRoutes] = {};
  std::atomic<uint64_t> http_answers_[kRoutes][kCodes] = {};
  std::atomic<uint64_t> http_bytes_by_route_[kRoutes] = {};
  std::atomic<uint64_t> pushes_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> data_bytes_;  // disk_count_
  std::unique_ptr<DiskSlotCounts[]> disks_;              // kMaxTrackedDisks + 1
  std::unique_ptr<PcSlotCounts[]> pcs_;                  // kMaxTrackedPcs + 1
  mutable std::mutex cookie_mutex_;
  std::string last_cookie_;  // guarded by cookie_mutex_
  mutable std::mutex pc_mutex_;
  std::unordered_map<std::string, size_t> pc_slots_;  // guarded by pc_mutex_
  std::vector<std::string> pc_addresses_;             // by slot; guarded by pc_mutex_
};

}  // namespace tarnwick::server
