// DiskFigures: what the host sees of one disk's reads, counted as they pass,
// for GET /metrics, GET /host/history and GET /host/status. HostFigures
// holds one per disk.
//
// NBD reads (OnNbdRead, as the export's NbdReadObserver): every
// NBD_CMD_READ that the export handed to the plug-in, counted once when its
// reply is ready, with its latency from the request's arrival to the reply;
// the bytes of those answered with data, and those answered with an error.
//
// Plug-in reads (RecordPluginRead, from TalliedProvider): every Read call
// of the disk's provider that carried data (one per 128 KiB block an NBD
// read touches, since the NBD server splits reads at block bounds), by how
// the host saw it end:
//   no wait: the completion came on the calling thread inside the Read call
//            and less than kNoWaitLimit after the call began, so the plug-in
//            answered from its cache;
//   waited:  the completion came later, after Read returned, or inside the
//            call but after kNoWaitLimit: the plug-in fetched from the data
//            server (or waited inside the call for a block on its way).
// The host cannot look into the cache: which block came from where is the
// data server's figure, not the host's.
//
// Every figure only grows (counters since the host started); recording is
// lock-free and may run on any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/nbd/nbd_read_observer.h"
#include "metrics/histogram.h"

namespace tarnwick::host {

// Upper bounds of the NBD read latency buckets, in nanoseconds: 50 µs to 10 s.
inline constexpr std::array<uint64_t, 16> kNbdLatencyBoundsNs = {
    50'000,      100'000,       250'000,       500'000,       1'000'000,   2'500'000,
    5'000'000,   10'000'000,    25'000'000,    50'000'000,    100'000'000, 250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 10'000'000'000};

// A plug-in read that answers from the cache copies at most one block:
// tens of microseconds. One that took this long waited for something.
inline constexpr std::chrono::microseconds kNoWaitLimit(1000);

struct DiskCounts {
  uint64_t nbd_reads = 0;
  uint64_t nbd_read_bytes = 0;
  uint64_t nbd_read_errors = 0;
  uint64_t reads_no_wait = 0;
  uint64_t reads_waited = 0;
};

class DiskFigures final : public NbdReadObserver {
 public:
  DiskFigures() = default;
  DiskFigures(const DiskFigures&) = delete;
  DiskFigures& operator=(const DiskFigures&) = delete;

  void OnNbdRead(uint32_t length, bool ok, std::chrono::nanoseconds took) override;
  void RecordPluginRead(bool waited);

  DiskCounts Counts() const;
  // NBD read latency, in seconds.
  metrics::HistogramSnapshot Latency() const;

 private:
  // Threads count into shards of their own, so that readers on many cores
  // do not take turns over one cache line; the figures are the shards' sums.
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<uint64_t> nbd_reads{0};
    std::atomic<uint64_t> nbd_read_bytes{0};
    std::atomic<uint64_t> nbd_read_errors{0};
    std::atomic<uint64_t> reads_no_wait{0};
    std::atomic<uint64_t> reads_waited{0};
    std::atomic<uint64_t> latency_sum_ns{0};
    // One per bound, then +Inf; not cumulative.
    std::array<std::atomic<uint64_t>, kNbdLatencyBoundsNs.size() + 1> latency{};
  };

  static size_t ThisThreadsShard();

  std::array<Shard, kShards> shards_{};
};

// One DiskFigures per disk of the host, in the order of its disks.
class HostFigures {
 public:
  explicit HostFigures(size_t disks)
      : size_(disks), disks_(std::make_unique<DiskFigures[]>(disks)) {}
  HostFigures(const HostFigures&) = delete;
  HostFigures& operator=(const HostFigures&) = delete;

  size_t size() const { return size_; }
  DiskFigures& disk(size_t i) { return disks_[i]; }
  const DiskFigures& disk(size_t i) const { return disks_[i]; }

 private:
  const size_t size_;
  const std::unique_ptr<DiskFigures[]> disks_;
};

}  // namespace tarnwick::host
