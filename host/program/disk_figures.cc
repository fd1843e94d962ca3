#include "host/program/disk_figures.h"

namespace tarnwick::host {

namespace {

std::atomic<size_t> g_next_shard{0};

}  // namespace

size_t DiskFigures::ThisThreadsShard() {
  thread_local const size_t shard = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

void DiskFigures::OnNbdRead(uint32_t length, bool ok, std::chrono::nanoseconds took) {
  Shard& shard = shards_[ThisThreadsShard()];
  const uint64_t ns = took.count() < 0 ? 0 : static_cast<uint64_t>(took.count());
  size_t bucket = 0;
  while (bucket < kNbdLatencyBoundsNs.size() && ns > kNbdLatencyBoundsNs[bucket]) ++bucket;
  shard.latency[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.latency_sum_ns.fetch_add(ns, std::memory_order_relaxed);
  if (ok) {
    shard.nbd_read_bytes.fetch_add(length, std::memory_order_relaxed);
  } else {
    shard.nbd_read_errors.fetch_add(1, std::memory_order_relaxed);
  }
  // Last, so that a reader who sees the read sees its bytes too.
  shard.nbd_reads.fetch_add(1, std::memory_order_release);
}

void DiskFigures::RecordPluginRead(bool waited) {
  Shard& shard = shards_[ThisThreadsShard()];
  (waited ? shard.reads_waited : shard.reads_no_wait).fetch_add(1, std::memory_order_relaxed);
}

DiskCounts DiskFigures::Counts() const {
  DiskCounts counts;
  for (const Shard& shard : shards_) {
    counts.nbd_reads += shard.nbd_reads.load(std::memory_order_acquire);
    counts.nbd_read_bytes += shard.nbd_read_bytes.load(std::memory_order_relaxed);
    counts.nbd_read_errors += shard.nbd_read_errors.load(std::memory_order_relaxed);
    counts.reads_no_wait += shard.reads_no_wait.load(std::memory_order_relaxed);
    counts.reads_waited += shard.reads_waited.load(std::memory_order_relaxed);
  }
  return counts;
}

metrics::HistogramSnapshot DiskFigures::Latency() const {
  metrics::HistogramSnapshot snapshot;
  for (uint64_t bound : kNbdLatencyBoundsNs) snapshot.upper_bounds.push_back(bound * 1e-9);
  snapshot.counts.assign(kNbdLatencyBoundsNs.size() + 1, 0);
  uint64_t sum_ns = 0;
  for (const Shard& shard : shards_) {
    for (size_t i = 0; i < snapshot.counts.size(); ++i) {
      snapshot.counts[i] += shard.latency[i].load(std::memory_order_relaxed);
    }
    sum_ns += shard.latency_sum_ns.load(std::memory_order_relaxed);
  }
  snapshot.sum = static_cast<double>(sum_ns) * 1e-9;
  return snapshot;
}

}  // namespace tarnwick::host
