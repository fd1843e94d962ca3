// HostHistory: the host's figures over the last minutes, one sample a
// second, for GET /host/history (a page opened now shows the past).
//
// A sample holds, per disk, the cumulative figures since the host started
// (DiskFigures, BlockTally): NBD reads and their bytes, plug-in reads that
// did not wait and that waited, bytes pushed by peers, pull messages sent,
// and the blocks the host saw arrive. The ring keeps the newest `span`
// samples; older ones are dropped, so memory stays bounded.
//
// HistorySampler takes a sample every interval on a thread of its own and
// adds it. Add and Samples are thread-safe; each holds the ring's lock only
// to move one sample in or copy the ring out, so an answer never waits for
// a sample being taken.
//
// GET /host/history answers application/json:
//   {"interval_s": 1, "span_s": 600, "now_s": F, "capacity_blocks": N|null,
//    "disks": [{"name": S, "export": "nbd://ADDR:PORT/NAME", "size": N}, ...],
//    "samples": [{"t": F, "nbd_reads": N, "nbd_read_bytes": N,
//                 "reads_no_wait": N, "reads_waited": N,
//                 "peer_bytes": N, "pulls_sent": N,
//                 "disks": [{"nbd_reads": N, "nbd_read_bytes": N,
//                            "reads_no_wait": N, "reads_waited": N,
//                            "peer_bytes": N, "held_blocks": N}, ...]}, ...]}
// Samples oldest first; a sample's "disks" in the order of the top "disks";
// its top-level figures are the sums over its disks. Times are seconds
// since the host started, on the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/program/block_tally.h"
#include "host/program/disk_figures.h"

namespace tarnwick::host {

inline constexpr std::chrono::seconds kHistoryInterval(1);
inline constexpr size_t kHistorySpan = 600;  // samples: 10 minutes

struct DiskSample {
  uint64_t nbd_reads = 0;
  uint64_t nbd_read_bytes = 0;
  uint64_t reads_no_wait = 0;
  uint64_t reads_waited = 0;
  uint64_t peer_bytes = 0;
  uint64_t pulls_sent = 0;
  uint64_t held_blocks = 0;
};

struct HistorySample {
  double t = 0;  // seconds since the host started
  std::vector<DiskSample> disks;
};

// The figures of every disk now. `tally` may be null (its figures stay 0).
HistorySample TakeSample(double t, const HostFigures& figures, const BlockTally* tally);

class HostHistory {
 public:
  explicit HostHistory(size_t span = kHistorySpan);
  HostHistory(const HostHistory&) = delete;
  HostHistory& operator=(const HostHistory&) = delete;

  void Add(HistorySample sample);
  // Oldest first, at most `span`.
  std::vector<HistorySample> Samples() const;

 private:
  const size_t span_;
  mutable std::mutex mutex_;
  std::vector<HistorySample> ring_;  // guarded by mutex_
  size_t next_ = 0;                  // where the next one goes once full; guarded by mutex_
};

// Calls `take` at once and then every `interval` (on a schedule that does
// not drift), adding what it returns to `history`, until stopped.
class HistorySampler {
 public:
  using Take = std::function<HistorySample()>;

  // `history` outlives the sampler.
  HistorySampler(HostHistory* history, Take take,
                 std::chrono::milliseconds interval = kHistoryInterval);
  ~HistorySampler();  // Stop()
  HistorySampler(const HistorySampler&) = delete;
  HistorySampler& operator=(const HistorySampler&) = delete;

  // Starts the thread; once only.
  void Start();
  // Ends the thread after the sample under way; once stopped, stays so.
  void Stop();

 private:
  void Run();

  HostHistory* const history_;
  const Take take_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

struct HistoryDisk {
  std::string name;
  std::string export_uri;
  uint64_t size = 0;
};

// The answer of GET /host/history; `capacity_blocks` empty shows null.
std::string HostHistoryJson(double now_s, std::optional<uint64_t> capacity_blocks,
                            const std::vector<HistoryDisk>& disks,
                            const std::vector<HistorySample>& samples);

}  // namespace tarnwick::host
