// cache_bench: the block cache as a host sees it.
//
//   hit_read_4KiB, hit_read_64KiB   reads of cached blocks in this process,
//                                   from one thread up to the core count,
//                                   each read copied out by its completion
//   hit_read_*_table                the same, completed through the host
//                                   library's completion table
//   hit_read_*_nocopy               the same, the completion keeping only
//                                   the data's first and last words: the
//                                   plug-in's own cost, without the copy
//   cold_read_1MiB_qd8              sequential 1 MiB reads through a fresh
//                                   cache from tarnwick-server on loopback,
//                                   eight reads in flight
//   loopback_tcp_stream             one plain TCP stream on loopback, the
//                                   limit for the cold reads
//   sequential_*                    a whole disk read in order from the
//                                   server, with read-ahead "3,1,3" and
//                                   without, a fresh plug-in object per pass
//   memory_vs_capacity              the peak resident memory of a plug-in
//                                   object whose cache is half the disk it
//                                   reads, against the capacity
//
// The sequential and memory runs happen in child processes of this program
// (probes, see probe_request.h), each with a plug-in object of its own and
// without the image in memory.
//
// Every read's outcome is checked against the image it came from. A wrong
// outcome is a fault: the benchmark stops with an error and the run fails.
// So is a peak memory above the bound, in a build without sanitizers.
// A read that never completes ends the process at once.
//
// Our own flags, before Google Benchmark's:
//   --quick             a short run (seconds), for CI
//   --scratch=DIR       where the image and the plug-in's log go (a fresh
//                       directory inside DIR, removed at the end)
//   --markdown=FILE     writes the report of the figures to FILE
//   --server=PATH       the tarnwick-server to run
// A probe child takes kProbeFlag and its own flags instead.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_image.h"
#include "bench/bench_server.h"
#include "bench/markdown_report.h"
#include "bench/plugin_under_test.h"
#include "bench/probe_main.h"
#include "bench/probe_process.h"
#include "bench/probe_request.h"
#include "bench/read_slot.h"
#include "bench/sequential_reader.h"
#include "bench/tcp_stream.h"
#include "cache/data_provider.h"
#include "entry/thread_count.h"

#ifndef TARNWICK_SERVER_PATH
#define TARNWICK_SERVER_PATH "tarnwick-server"
#endif

namespace tarnwick::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kBlockBytes = 131072;
constexpr uint32_t kColdReadBytes = 1 << 20;
constexpr unsigned kQueueDepth = 8;
constexpr uint64_t kImageSeed = 0x7A11;
constexpr std::chrono::seconds kStreamLimit(30);
// A probe child that runs longer than this is ended.
constexpr std::chrono::seconds kProbeLimit(180);
// The read-ahead the sequential and memory runs compare with none.
constexpr char kReadAhead[] = "3,1,3";
// The disk the probe children read; no plug-in object here opens it.
constexpr char kProbeDisk[] = "probe";
// The memory bound: the capacity plus this share of it plus kMemorySlack.
constexpr double kMemoryShare = 0.05;
constexpr uint64_t kMemorySlack = 64 * kMiB;

// A sanitizer's shadow memory and allocator make the resident memory say
// nothing about the cache's own, so such a build reports it unjudged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Mode {
  const char* name;
  uint64_t image_bytes;      // the served image; each cold pass reads all of it
  uint64_t hit_range_bytes;  // the cached range the hit reads spread over
  double hit_min_seconds;
  int hit_repetitions;
  bool all_thread_counts;  // 1, 2, 4, ... up to the cores, or only 1 and the cores
  int cold_passes;
  uint64_t stream_bytes;
  int stream_passes;
  int sequential_passes;        // each in a fresh child, over the whole image
  uint64_t memory_cache_bytes;  // at most half the image
};

constexpr Mode kQuick = {"quick", 128 * kMiB, 64 * kMiB, 0.05, 1,        false,
                         2,       1024 * kMiB, 3,        1,    64 * kMiB};
constexpr Mode kFull = {"full", 512 * kMiB, 256 * kMiB, 0.5, 3,         true,
                        3,      4096 * kMiB, 3,         3,   256 * kMiB};
static_assert(2 * kQuick.memory_cache_bytes <= kQuick.image_bytes);
static_assert(2 * kFull.memory_cache_bytes <= kFull.image_bytes);

// What every benchmark reads: one image, served as two disks so that the hit
// runs and the cold runs never share a cache.
struct Bench {
  Mode mode = kQuick;
  ScratchDir scratch;
  std::vector<uint8_t> image;
  std::string image_path;
  std::string self;  // this program, which the probes run
  BenchServer server;
  PluginUnderTest plugin;
  BenchDisk hit_disk;
  BenchDisk cold_disk;
  IDataProvider* hit_provider = nullptr;
  // Where each cached block of the hit range holds its data.
  std::vector<const uint8_t*> hit_block_data;

  std::mutex faults_mutex;
  std::vector<std::string> faults;  // guarded by faults_mutex
};

Bench* g_bench = nullptr;

void RecordFault(const std::string& fault) {
  std::fprintf(stderr, "cache_bench: FAULT: %s\n", fault.c_str());
  std::lock_guard<std::mutex> lock(g_bench->faults_mutex);
  g_bench->faults.push_back(fault);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Empty when `slot` delivered exactly the image's bytes. With `whole` every
// byte is compared with the image; else the first and last eight with the
// words they must hold (the host's copy has been made by then; this is its
// use of the data). Reads start and end on multiples of 8.
std::string CheckOutcome(const ReadSlot& slot, const std::string& disk, bool whole) {
  const uint64_t offset = slot.offset();
  const uint32_t length = slot.length();
  if (whole) return OutcomeFault(slot, disk, g_bench->image.data() + offset);
  const host::ReadOutcome& outcome = slot.outcome();
  if (slot.completion() == Completion::kInPlace) {
    // Every byte of the hit range was checked as it was cached, and a
    // cached block's data never changes: the right block at the right
    // place is the right data.
    const std::vector<const uint8_t*>& blocks = g_bench->hit_block_data;
    const size_t block = static_cast<size_t>(offset / kBlockBytes);
    const uint8_t* expected =
        block < blocks.size() ? blocks[block] + offset % kBlockBytes : nullptr;
    if (outcome.status == 0 && outcome.length == length && expected != nullptr &&
        slot.data_address() == expected)
      return std::string();
    return disk + ": read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
           " completed with status " + Hex(static_cast<uint32_t>(outcome.status)) + ", " +
           std::to_string(outcome.length) + " bytes, or not from its cached block";
  }
  if (outcome.status == 0 && outcome.length == length && outcome.data.size() == length &&
      length >= 8) {
    uint64_t first_word, last_word;
    std::memcpy(&first_word, outcome.data.data(), 8);
    std::memcpy(&last_word, outcome.data.data() + length - 8, 8);
    if (first_word == ImageWord(kImageSeed, offset / 8) &&
        last_word == ImageWord(kImageSeed, (offset + length) / 8 - 1))
      return std::string();
  }
  // Wrong somewhere: the whole comparison says where.
  return OutcomeFault(slot, disk, g_bench->image.data() + offset);
}

// Reads [begin, end) of `disk` in order with `reader`, checking every byte.
// Empty, or the first fault.
std::string ReadInOrder(SequentialReader& reader, IDataProvider* provider, const BenchDisk& disk,
                        uint64_t begin, uint64_t end) {
  return reader.Read(&g_bench->plugin, provider, disk, begin, end, [&](const ReadSlot& slot) {
    return CheckOutcome(slot, disk.name, true);
  });
}

uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Reads of `length` bytes at random multiples of `length` in the cached
// range, one at a time on each thread, as host threads do.
void HitRead(benchmark::State& state, uint32_t length, Completion completion) {
  Bench& bench = *g_bench;
  ReadSlot slot;
  const uint64_t places = bench.mode.hit_range_bytes / length;
  uint64_t random = 0x5EED0000u + static_cast<uint64_t>(state.thread_index());
  const int64_t fetched_before = state.thread_index() == 0 ? bench.server.DataRequests() : 0;
  for (auto _ : state) {
    const uint64_t offset = NextRandom(&random) % places * length;
    const Status read =
        slot.Start(&bench.plugin, bench.hit_provider, bench.hit_disk, offset, length, completion);
    if (read < 0) {
      const std::string fault = "hit: Read at " + std::to_string(offset) + " refused with " +
                                Hex(static_cast<uint32_t>(read));
      RecordFault(fault);
      state.SkipWithError(fault.c_str());
      break;
    }
    if (!slot.Wait(kReadLimit)) EndForHang(slot);
    const std::string fault = CheckOutcome(slot, "hit", false);
    if (!fault.empty()) {
      RecordFault(fault);
      state.SkipWithError(fault.c_str());
      break;
    }
  }
  state.counters[kReadsPerSecond] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * length);
  if (state.thread_index() == 0) {
    // Every other thread has left its loop by now.
    const int64_t fetched_after = bench.server.DataRequests();
    state.counters[kServerFetches] = static_cast<double>(fetched_after - fetched_before);
  }
}

// Each pass opens the cold disk afresh: a provider with an empty index, so
// every block comes from the server. Only the reads are timed.
void ColdRead(benchmark::State& state) {
  Bench& bench = *g_bench;
  const uint64_t size = bench.cold_disk.size;
  int64_t fetched = 0;
  SequentialReader reader(kQueueDepth, kColdReadBytes);
  for (auto _ : state) {
    IDataProvider* provider = bench.plugin.Open(bench.cold_disk);
    std::string fault;
    if (provider == nullptr) {
      fault = "cold: the disk cannot be opened";
    } else if (cache::CDataProvider::FromInterface(provider)->index_size() != 0) {
      fault = "cold: a freshly opened disk already holds blocks";
    }
    const int64_t fetched_before = bench.server.DataRequests();
    const Clock::time_point start = Clock::now();
    if (fault.empty()) fault = ReadInOrder(reader, provider, bench.cold_disk, 0, size);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    fetched += bench.server.DataRequests() - fetched_before;
    // Closing the disk drops its index, so the next pass starts cold again.
    if (provider != nullptr) provider->Close(1);
    if (!fault.empty()) {
      RecordFault(fault);
      state.SkipWithError(fault.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters[kServerFetches] =
      benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kAvgIterations);
  state.counters[kBlocksPerPass] = static_cast<double>((size + kBlockBytes - 1) / kBlockBytes);
}

// A probe child reading the probe disk, which no plug-in object of this
// process has read.
ProbeRequest ProbeOf(const std::string& read_ahead, uint64_t cache_bytes, uint32_t read_bytes,
                     unsigned depth, bool settle) {
  ProbeRequest request;
  request.port = g_bench->server.port();
  request.disk = kProbeDisk;
  request.image_path = g_bench->image_path;
  request.read_ahead = read_ahead;
  request.cache_bytes = cache_bytes;
  request.read_bytes = read_bytes;
  request.depth = depth;
  request.settle = settle;
  request.scratch = g_bench->scratch.path();
  return request;
}

// Runs `request` with the server's data requests counted around it. False,
// with the fault recorded and the benchmark stopped, when the child
// reported a fault or none at all.
bool RunProbe(benchmark::State& state, const ProbeRequest& request, ProbeResult* result,
              DataRequestCounts* counts) {
  DataRequestCounts before, after;
  std::string fault;
  if (!g_bench->server.DataRequestsByOrigin(&before)) fault = "the server gives no statistics";
  if (fault.empty() && !RunProbeProcess(g_bench->self, request, kProbeLimit, result, &fault))
    fault = "probe: " + fault;
  if (fault.empty()) fault = result->fault;
  if (fault.empty() && !g_bench->server.DataRequestsByOrigin(&after))
    fault = "the server gives no statistics";
  if (!fault.empty()) {
    RecordFault(fault);
    state.SkipWithError(fault.c_str());
    return false;
  }
  counts->all += after.all - before.all;
  counts->demand += after.demand - before.demand;
  counts->demand_class_254 += after.demand_class_254 - before.demand_class_254;
  counts->read_ahead += after.read_ahead - before.read_ahead;
  counts->other += after.other - before.other;
  return true;
}

void SetFetchCounters(benchmark::State& state, const DataRequestCounts& counts) {
  const auto per_pass = [](int64_t count) {
    return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  };
  state.counters[kServerFetches] = per_pass(counts.all);
  state.counters[kDemandFetches] = per_pass(counts.demand);
  state.counters[kDemand254Fetches] = per_pass(counts.demand_class_254);
  state.counters[kReadAheadFetches] = per_pass(counts.read_ahead);
  state.counters[kOtherFetches] = per_pass(counts.other);
}

// A whole disk read in order by a fresh plug-in object in a child per pass,
// with `read_ahead` (empty: none); only the child's reads are timed.
void SequentialRead(benchmark::State& state, uint32_t read_bytes, unsigned depth,
                    const char* read_ahead) {
  Bench& bench = *g_bench;
  // The object's cache holds the disk with room to spare, so nothing is
  // evicted while it is read.
  const ProbeRequest request =
      ProbeOf(read_ahead, 2 * bench.mode.image_bytes + 64 * kMiB, read_bytes, depth, false);
  DataRequestCounts counts;
  double seconds = 0, in_read = 0, longest_call = 0;
  uint64_t reads = 0, completed_in_read = 0;
  for (auto _ : state) {
    ProbeResult result;
    if (!RunProbe(state, request, &result, &counts)) break;
    state.SetIterationTime(result.seconds);
    seconds += result.seconds;
    in_read += result.seconds_in_read;
    longest_call = std::max(longest_call, result.longest_read_call);
    reads += result.reads;
    completed_in_read += result.completed_in_read;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench.mode.image_bytes));
  SetFetchCounters(state, counts);
  state.counters[kInReadShare] = seconds > 0 ? in_read / seconds : 0.0;
  state.counters[kLongestReadMs] = longest_call * 1000;
  state.counters[kCompletedInRead] =
      reads > 0 ? static_cast<double>(completed_in_read) / static_cast<double>(reads) : 0.0;
  state.counters[kBlocksPerPass] =
      static_cast<double>((bench.mode.image_bytes + kBlockBytes - 1) / kBlockBytes);
}

// One child whose cache is at most half the disk reads all of it in order
// with read-ahead; its peak resident memory above what it held before the
// object started must stay within the bound.
void MemoryVsCapacity(benchmark::State& state) {
  Bench& bench = *g_bench;
  const uint64_t cache_bytes = bench.mode.memory_cache_bytes;
  const ProbeRequest request = ProbeOf(kReadAhead, cache_bytes, kColdReadBytes, kQueueDepth, true);
  DataRequestCounts counts;
  ProbeResult result;
  bool ran = false;
  for (auto _ : state) {
    ran = RunProbe(state, request, &result, &counts);
    if (!ran) break;
    state.SetIterationTime(result.seconds);
  }
  if (!ran) return;
  const uint64_t capacity_bytes = uint64_t{result.capacity_blocks} * kBlockBytes;
  const double bound = static_cast<double>(capacity_bytes) * (1 + kMemoryShare) +
                       static_cast<double>(kMemorySlack);
  const double growth =
      static_cast<double>(result.peak_after) - static_cast<double>(result.peak_before);
  if (growth > bound && !kSanitized) {
    RecordFault("memory: the peak resident memory rose by " + std::to_string(growth / kMiB) +
                " MiB, above the bound of " + std::to_string(bound / kMiB) + " MiB for " +
                std::to_string(result.capacity_blocks) + " blocks of capacity");
  }
  if (!result.settled) {
    RecordFault("memory: the held-buffer count was still changing (at " +
                std::to_string(result.held_settled) + ") long after the last read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench.mode.image_bytes));
  SetFetchCounters(state, counts);
  state.counters[kCacheBytes] = static_cast<double>(cache_bytes);
  state.counters[kCapacityBlocks] = result.capacity_blocks;
  state.counters[kPeakBefore] = static_cast<double>(result.peak_before);
  state.counters[kPeakAfter] = static_cast<double>(result.peak_after);
  state.counters[kPeakGrowth] = growth;
  state.counters[kMemoryBound] = bound;
  state.counters[kResidentAfter] = static_cast<double>(result.resident_after);
  state.counters[kIndexedEnd] = static_cast<double>(result.indexed_end);
  state.counters[kHeldEnd] = static_cast<double>(result.held_end);
  state.counters[kHeldSettled] = static_cast<double>(result.held_settled);
  state.counters[kSettleMs] = result.settle_ms;
  state.counters[kInReadShare] = result.seconds > 0 ? result.seconds_in_read / result.seconds : 0.0;
  state.counters[kLongestReadMs] = result.longest_read_call * 1000;
  state.counters[kCompletedInRead] =
      result.reads > 0
          ? static_cast<double>(result.completed_in_read) / static_cast<double>(result.reads)
          : 0.0;
}

void TcpStream(benchmark::State& state) {
  const uint64_t bytes = g_bench->mode.stream_bytes;
  for (auto _ : state) {
    const StreamResult result = MeasureLoopbackStream(bytes, kStreamLimit);
    state.SetIterationTime(result.seconds);
    if (!result.error.empty()) {
      // Not the product's fault, but the figure is void.
      state.SkipWithError(result.error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Register(const Mode& mode, unsigned cores) {
  struct HitCase {
    const char* name;
    uint32_t length;
    Completion completion;
  };
  const HitCase cases[] = {{kHit4KiB, 4096, Completion::kDirect},
                           {kHit64KiB, 65536, Completion::kDirect},
                           {kHit4KiBTable, 4096, Completion::kTable},
                           {kHit64KiBTable, 65536, Completion::kTable},
                           {kHit4KiBNoCopy, 4096, Completion::kInPlace},
                           {kHit64KiBNoCopy, 65536, Completion::kInPlace}};
  for (const HitCase& hit_case : cases) {
    auto* hit =
        benchmark::RegisterBenchmark(hit_case.name, HitRead, hit_case.length, hit_case.completion);
    hit->UseRealTime()->Unit(benchmark::kNanosecond);
    if (mode.all_thread_counts) {
      hit->ThreadRange(1, static_cast<int>(cores));
    } else {
      hit->Threads(1);
      if (cores > 1) hit->Threads(static_cast<int>(cores));
    }
    if (mode.hit_repetitions > 1)
      hit->Repetitions(mode.hit_repetitions)->ReportAggregatesOnly(true);
  }
  // The cold rate and its limit are the median of repeated runs, as the
  // hit figures are.
  auto* cold = benchmark::RegisterBenchmark(kColdRead, ColdRead)
                   ->UseManualTime()
                   ->Unit(benchmark::kMillisecond)
                   ->Iterations(mode.cold_passes);
  auto* stream = benchmark::RegisterBenchmark(kTcpStream, TcpStream)
                     ->UseManualTime()
                     ->Unit(benchmark::kMillisecond)
                     ->Iterations(mode.stream_passes);
  if (mode.hit_repetitions > 1) {
    cold->Repetitions(mode.hit_repetitions)->ReportAggregatesOnly(true);
    stream->Repetitions(mode.hit_repetitions)->ReportAggregatesOnly(true);
  }
  for (const SequentialShape& shape : kSequentialShapes) {
    const std::pair<const char*, const char*> runs[] = {{shape.plain, ""},
                                                        {shape.ahead, kReadAhead}};
    for (const auto& [name, read_ahead] : runs) {
      benchmark::RegisterBenchmark(name, SequentialRead, shape.read_bytes, shape.depth, read_ahead)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(mode.sequential_passes);
    }
  }
  benchmark::RegisterBenchmark(kMemoryVsCapacity, MemoryVsCapacity)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  for (int i = 0; i < 10000 && std::getline(cpuinfo, line); ++i) {
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return std::string();
}

struct Flags {
  bool quick = false;
  std::string scratch;
  std::string markdown;
  std::string server = TARNWICK_SERVER_PATH;
};

bool TakeValue(const char* arg, const char* name, std::string* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

// Starts the server and the plug-in object, opens the hit disk and reads
// the hit range once, so that every block of it is cached.
bool SetUp(Bench* bench, const Flags& flags, std::string* error) {
  if (!bench->scratch.Create(flags.scratch, error)) return false;
  std::error_code ec;
  bench->self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    *error = "cannot find this program's own path: " + ec.message();
    return false;
  }
  bench->image_path = bench->scratch.path() + "/image.img";
  const std::string& image_path = bench->image_path;
  bench->image = GeneratedImage(kImageSeed, bench->mode.image_bytes);
  if (!WriteImage(image_path, bench->image, error)) return false;
  if (!bench->server.Start(
          flags.server,
          {{"hit", image_path, 1}, {"cold", image_path, 1}, {kProbeDisk, image_path, 1}}, error)) {
    return false;
  }
  // Room for the hit range and one cold pass, with some to spare.
  const uint64_t cache_bytes = 2 * bench->mode.image_bytes + 64 * kMiB;
  if (!bench->plugin.Start(bench->server.address(), entry::kDefaultThreadCount, cache_bytes,
                           bench->scratch.path(), error)) {
    return false;
  }
  if (!bench->plugin.FindDisk(1, "hit", &bench->hit_disk, error)) return false;
  if (!bench->plugin.FindDisk(1, "cold", &bench->cold_disk, error)) return false;
  if (bench->hit_disk.size != bench->image.size() || bench->cold_disk.size != bench->image.size()) {
    *error = "the server reports a disk size other than the image's";
    return false;
  }
  bench->hit_provider = bench->plugin.Open(bench->hit_disk);
  if (bench->hit_provider == nullptr) {
    *error = "the hit disk cannot be opened";
    return false;
  }
  SequentialReader reader(kQueueDepth, kColdReadBytes);
  const std::string fault =
      ReadInOrder(reader, bench->hit_provider, bench->hit_disk, 0, bench->mode.hit_range_bytes);
  if (!fault.empty()) {
    RecordFault(fault);
    *error = "reading the hit range: " + fault;
    return false;
  }
  const size_t cached = cache::CDataProvider::FromInterface(bench->hit_provider)->index_size();
  if (cached != bench->mode.hit_range_bytes / kBlockBytes) {
    *error = "after reading the hit range the cache holds " + std::to_string(cached) +
             " blocks, not " + std::to_string(bench->mode.hit_range_bytes / kBlockBytes);
    return false;
  }
  // A read of one whole block is answered from the block itself.
  ReadSlot slot;
  for (uint64_t offset = 0; offset < bench->mode.hit_range_bytes; offset += kBlockBytes) {
    const Status read = slot.Start(&bench->plugin, bench->hit_provider, bench->hit_disk, offset,
                                   kBlockBytes, Completion::kInPlace);
    if (read < 0 || !slot.Wait(kReadLimit) || slot.outcome().status != 0 ||
        slot.data_address() == nullptr) {
      *error = "the cached block at " + std::to_string(offset) + " gives no data";
      return false;
    }
    bench->hit_block_data.push_back(static_cast<const uint8_t*>(slot.data_address()));
  }
  return true;
}

int Main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kProbeFlag) == 0) return ProbeMain(argc, argv);
  Flags flags;
  std::vector<char*> rest = {argv[0]};
  bool min_time_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      flags.quick = true;
    } else if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0) {
      min_time_given = true;
      rest.push_back(argv[i]);
    } else if (!TakeValue(argv[i], "--scratch", &flags.scratch) &&
               !TakeValue(argv[i], "--markdown", &flags.markdown) &&
               !TakeValue(argv[i], "--server", &flags.server)) {
      rest.push_back(argv[i]);
    }
  }
  // The hit runs' time per figure; the other benchmarks run a fixed count.
  const Mode& mode = flags.quick ? kQuick : kFull;
  std::string min_time = "--benchmark_min_time=" + std::to_string(mode.hit_min_seconds);
  if (!min_time_given) rest.insert(rest.begin() + 1, min_time.data());
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;

  auto bench = std::make_unique<Bench>();
  g_bench = bench.get();
  bench->mode = mode;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string error;
  if (!SetUp(bench.get(), flags, &error)) {
    std::fprintf(stderr, "cache_bench: %s\n", error.c_str());
    if (bench->hit_provider != nullptr) bench->hit_provider->Close(1);
    return 1;
  }

  RunFacts facts;
  facts.mode = bench->mode.name;
  facts.cores = cores;
  facts.cpu = CpuModel();
  facts.image_bytes = bench->mode.image_bytes;
  facts.hit_range_bytes = bench->mode.hit_range_bytes;
  facts.io_threads = entry::kDefaultThreadCount;
  facts.queue_depth = kQueueDepth;
  facts.read_ahead = kReadAhead;
  facts.memory_judged = !kSanitized;
  facts.sequential_passes = bench->mode.sequential_passes;
  benchmark::AddCustomContext("mode", facts.mode);
  benchmark::AddCustomContext("cores", std::to_string(cores));
  benchmark::AddCustomContext("image_bytes", std::to_string(facts.image_bytes));
  benchmark::AddCustomContext("hit_range_bytes", std::to_string(facts.hit_range_bytes));
  benchmark::AddCustomContext("plugin_io_threads", std::to_string(facts.io_threads));
  benchmark::AddCustomContext("queue_depth", std::to_string(facts.queue_depth));
  benchmark::AddCustomContext("read_ahead", facts.read_ahead);
  benchmark::AddCustomContext("memory_cache_bytes", std::to_string(bench->mode.memory_cache_bytes));

  Register(bench->mode, cores);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  bench->hit_provider->Close(1);
  {
    std::lock_guard<std::mutex> lock(bench->faults_mutex);
    facts.faults = bench->faults;
  }
  const uint64_t stray =
      bench->plugin.completions().stray_completions() + ReadSlot::StrayCompletions();
  if (stray != 0)
    facts.faults.push_back(std::to_string(stray) + " completions for reads nobody waited for");

  facts.load_average = reporter.load_average();
  if (!flags.markdown.empty()) {
    std::ofstream out(flags.markdown, std::ios::trunc);
    out << CacheReport(reporter.runs(), facts);
    if (!out) std::fprintf(stderr, "cache_bench: cannot write %s\n", flags.markdown.c_str());
  }
  g_bench = nullptr;
  return facts.faults.empty() ? 0 : 1;
}

}  // namespace

}  // namespace tarnwick::bench

int main(int argc, char** argv) { return tarnwick::bench::Main(argc, argv); }
