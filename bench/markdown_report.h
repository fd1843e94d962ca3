// The Markdown report of cache_bench: the figures of the runs a reporter has
// seen, in the tables bench/run publishes as bench/report/cache.md.
//
// Runs are found by the names cache_bench registers them under. Where a
// benchmark was repeated, the median stands in the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarnwick::bench {

// Names the benchmarks are registered under.
inline constexpr char kHit4KiB[] = "hit_read_4KiB";
inline constexpr char kHit64KiB[] = "hit_read_64KiB";
inline constexpr char kHit4KiBTable[] = "hit_read_4KiB_table";
inline constexpr char kHit64KiBTable[] = "hit_read_64KiB_table";
inline constexpr char kHit4KiBNoCopy[] = "hit_read_4KiB_nocopy";
inline constexpr char kHit64KiBNoCopy[] = "hit_read_64KiB_nocopy";
inline constexpr char kColdRead[] = "cold_read_1MiB_qd8";
inline constexpr char kTcpStream[] = "loopback_tcp_stream";
inline constexpr char kSequential128KiB[] = "sequential_128KiB_qd1";
inline constexpr char kSequential128KiBReadAhead[] = "sequential_128KiB_qd1_read_ahead";
inline constexpr char kSequential1MiB[] = "sequential_1MiB_qd8";
inline constexpr char kSequential1MiBReadAhead[] = "sequential_1MiB_qd8_read_ahead";
inline constexpr char kMemoryVsCapacity[] = "memory_vs_capacity";

// The sequential runs: each read shape without read-ahead and with it.
struct SequentialShape {
  const char* label;
  uint32_t read_bytes;
  unsigned depth;     // reads in flight
  const char* plain;  // the run without read-ahead
  const char* ahead;  // the run with read-ahead
};
inline constexpr SequentialShape kSequentialShapes[] = {
    {"128 KiB, one at a time", 131072, 1, kSequential128KiB, kSequential128KiBReadAhead},
    {"1 MiB, 8 in flight", 1048576, 8, kSequential1MiB, kSequential1MiBReadAhead}};

// Counters the benchmarks set.
inline constexpr char kReadsPerSecond[] = "reads_per_second";
inline constexpr char kServerFetches[] = "server_fetches";
inline constexpr char kBlocksPerPass[] = "blocks_per_pass";
// The server's data requests by origin, per pass.
inline constexpr char kDemandFetches[] = "demand_fetches";
inline constexpr char kDemand254Fetches[] = "demand_class_254_fetches";
inline constexpr char kReadAheadFetches[] = "read_ahead_fetches";
inline constexpr char kOtherFetches[] = "other_fetches";
// The share of the read time the reading thread spent inside Read, and the
// longest Read call in milliseconds.
inline constexpr char kInReadShare[] = "in_read_share";
inline constexpr char kLongestReadMs[] = "longest_read_call_ms";
// The share of reads that completed before their Read call returned.
inline constexpr char kCompletedInRead[] = "completed_in_read_share";
// The memory run's figures: bytes, blocks, milliseconds.
inline constexpr char kCacheBytes[] = "cache_bytes";
inline constexpr char kCapacityBlocks[] = "capacity_blocks";
inline constexpr char kPeakBefore[] = "peak_resident_before";
inline constexpr char kPeakAfter[] = "peak_resident";
inline constexpr char kPeakGrowth[] = "peak_resident_growth";
inline constexpr char kMemoryBound[] = "memory_bound";
inline constexpr char kResidentAfter[] = "resident_after_settle";
inline constexpr char kIndexedEnd[] = "blocks_indexed_end";
inline constexpr char kHeldEnd[] = "held_buffers_end";
inline constexpr char kHeldSettled[] = "held_buffers_settled";
inline constexpr char kSettleMs[] = "settle_ms";

// A console reporter that also keeps every run it reports.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  const std::vector<Run>& runs() const { return runs_; }
  // The system's load averages as the runs began: figures taken on a busy
  // machine say less.
  const std::vector<double>& load_average() const { return load_average_; }

 private:
  std::vector<Run> runs_;
  std::vector<double> load_average_;
};

struct RunFacts {
  std::string mode;  // "quick" or "full"
  unsigned cores = 0;
  std::string cpu;  // the processor's model name, if known
  uint64_t image_bytes = 0;
  uint64_t hit_range_bytes = 0;
  uint32_t io_threads = 0;
  unsigned queue_depth = 0;
  std::string read_ahead;  // the `pfa2` text of the read-ahead runs
  int sequential_passes = 0;
  bool memory_judged = true;  // false in a sanitizer build
  std::vector<double> load_average;
  std::vector<std::string> faults;
};

std::string CacheReport(const std::vector<benchmark::BenchmarkReporter::Run>& runs,
                        const RunFacts& facts);

}  // namespace tarnwick::bench
