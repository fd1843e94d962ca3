#include "host/program/disk_figures.h"

#include <iterator>

namespace tarnwick::host {

DiskFigures::DiskFigures()
    : latency_(std::vector<double>(std::begin(kNbdLatencyBounds), std::end(kNbdLatencyBounds))) {}

void DiskFigures::OnNbdRead(uint32_t length, bool ok, std::chrono::nanoseconds took) {
  latency_.Observe(std::chrono::duration<double>(took).count());
  if (ok) {
    nbd_read_bytes_.fetch_add(length, std::memory_order_relaxed);
  } else {
    nbd_read_errors_.fetch_add(1, std::memory_order_relaxed);
  }
  // Last, so that a reader who sees the read sees its bytes too.
  nbd_reads_.fetch_add(1, std::memory_order_release);
}

void DiskFigures::RecordPluginRead(bool waited) {
  (waited ? reads_waited_ : reads_no_wait_).fetch_add(1, std::memory_order_relaxed);
}

DiskCounts DiskFigures::Counts() const {
  DiskCounts counts;
  counts.nbd_reads = nbd_reads_.load(std::memory_order_acquire);
  counts.nbd_read_bytes = nbd_read_bytes_.load(std::memory_order_relaxed);
  counts.nbd_read_errors = nbd_read_errors_.load(std::memory_order_relaxed);
  counts.reads_no_wait = reads_no_wait_.load(std::memory_order_relaxed);
  counts.reads_waited = reads_waited_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace tarnwick::host
