// lru_replay: the cache's eviction order against exact least-recently-used,
// on fixed traces of block numbers.
//
// Each trace is replayed twice with the same capacity and the same eviction
// rule as the aging thread (when more blocks are listed than the capacity, one
// batch of EvictionBatchSize(capacity) blocks leaves from the old end):
//   - through the cache's own LruList and CacheBlock records: a hit is a
//     TouchBlocks, a miss a LinkNewest, an eviction a TakeOldest;
//   - through an exact LRU list, where every hit moves its block to the front.
// It prints both hit ratios per trace and exits with 1 when the cache's is
// more than one percentage point below exact LRU on any trace.
//
// Traces (seeded, the same on every run and machine): Zipf-distributed block
// numbers with s = 0.8 and s = 1.0 over four times the capacity, and the same
// two with one sequential scan of twice the capacity over blocks the Zipf
// part never reads, starting in the middle of the trace.
//
// Flags:
//   --quick            1e5 accesses per trace instead of 1e7
//   --json=FILE        {"capacity_blocks": N, "accesses": N, "traces": [...]}
//   --markdown=FILE    a table of the figures
//   --without-touches  hits do not touch (first in, first out): a policy the
//                      check must reject
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_aging.h"
#include "cache/cache_block.h"
#include "cache/lru_list.h"

namespace tarnwick::bench {

namespace {

constexpr uint32_t kCapacityBlocks = 4096;
constexpr uint32_t kUniverseBlocks = 4 * kCapacityBlocks;
constexpr uint32_t kScanBlocks = 2 * kCapacityBlocks;
constexpr uint64_t kFullAccesses = 10000000;
constexpr uint64_t kQuickAccesses = 100000;
// Allowed shortfall against exact LRU.
constexpr double kTolerance = 0.01;

// splitmix64: a small generator whose sequence is fixed by its seed alone.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

struct TraceShape {
  const char* name;
  double s;
  bool scan;
  uint64_t seed;
};

constexpr TraceShape kTraces[] = {
    {"zipf_0.8", 0.8, false, 0x7A11'0008},
    {"zipf_1.0", 1.0, false, 0x7A11'0010},
    {"zipf_0.8_scan", 0.8, true, 0x7A11'0008},
    {"zipf_1.0_scan", 1.0, true, 0x7A11'0010},
};

// Block numbers: rank r of the Zipf law (probability ~ 1 / r^s) is a fixed
// random block of the universe, so that hot blocks are not neighbours.
std::vector<uint32_t> MakeTrace(const TraceShape& shape, uint64_t accesses) {
  Random random{shape.seed};
  std::vector<uint32_t> block_of_rank(kUniverseBlocks);
  for (uint32_t i = 0; i < kUniverseBlocks; ++i) block_of_rank[i] = i;
  for (uint32_t i = kUniverseBlocks - 1; i > 0; --i) {
    std::swap(block_of_rank[i], block_of_rank[random.Next() % (i + 1)]);
  }
  std::vector<double> cumulative(kUniverseBlocks);
  double sum = 0;
  for (uint32_t r = 0; r < kUniverseBlocks; ++r) {
    sum += 1.0 / std::pow(static_cast<double>(r + 1), shape.s);
    cumulative[r] = sum;
  }
  std::vector<uint32_t> trace;
  trace.reserve(accesses);
  const uint64_t scan_start = shape.scan ? accesses / 2 : accesses;
  while (trace.size() < accesses) {
    if (trace.size() == scan_start) {
      for (uint32_t i = 0; i < kScanBlocks && trace.size() < accesses; ++i) {
        trace.push_back(kUniverseBlocks + i);
      }
      continue;
    }
    const double u = random.Unit() * sum;
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), u);
    const size_t rank = std::min<size_t>(static_cast<size_t>(it - cumulative.begin()),
                                         kUniverseBlocks - 1);
    trace.push_back(block_of_rank[rank]);
  }
  return trace;
}

constexpr uint32_t kBlockCount = kUniverseBlocks + kScanBlocks;

// The cache's list over records of its own; every record is "indexed" and
// keeps a reference of ours, so the list never recycles one.
double ReplayCache(const std::vector<uint32_t>& trace, bool touches) {
  auto blocks = std::make_unique<cache::CacheBlock[]>(kBlockCount);
  for (uint32_t i = 0; i < kBlockCount; ++i) {
    blocks[i].refs.store(1);
    blocks[i].indexed.store(true);
    blocks[i].offset = int64_t{i} * cache::kBlockSize;
  }
  cache::LruList list;
  const uint32_t batch = cache::EvictionBatchSize(kCapacityBlocks);
  std::vector<cache::CacheBlock*> taken;
  uint64_t hits = 0;
  for (uint32_t key : trace) {
    cache::CacheBlock* block = &blocks[key];
    if (block->listed()) {
      ++hits;
      if (touches) list.TouchBlocks(&block, 1);
      continue;
    }
    list.LinkNewest(&block, 1);
    if (list.size() > kCapacityBlocks) {
      taken.clear();
      list.TakeOldest(&taken, batch, 0);
    }
  }
  // Leaves the list empty before the records go.
  taken.clear();
  while (list.TakeOldest(&taken, batch, 0) != 0) {
  }
  return static_cast<double>(hits) / static_cast<double>(trace.size());
}

// Exact LRU over an array-linked list: the front is the most recent.
double ReplayExact(const std::vector<uint32_t>& trace) {
  constexpr uint32_t kNone = ~uint32_t{0};
  std::vector<uint32_t> prev(kBlockCount, kNone), next(kBlockCount, kNone);
  std::vector<bool> present(kBlockCount, false);
  uint32_t front = kNone, back = kNone, size = 0;
  const auto unlink = [&](uint32_t k) {
    if (prev[k] != kNone) next[prev[k]] = next[k]; else front = next[k];
    if (next[k] != kNone) prev[next[k]] = prev[k]; else back = prev[k];
    prev[k] = next[k] = kNone;
  };
  const auto push_front = [&](uint32_t k) {
    next[k] = front;
    prev[k] = kNone;
    if (front != kNone) prev[front] = k; else back = k;
    front = k;
  };
  const uint32_t batch = cache::EvictionBatchSize(kCapacityBlocks);
  uint64_t hits = 0;
  for (uint32_t key : trace) {
    if (present[key]) {
      ++hits;
      unlink(key);
      push_front(key);
      continue;
    }
    present[key] = true;
    push_front(key);
    if (++size > kCapacityBlocks) {
      for (uint32_t i = 0; i < batch && back != kNone; ++i) {
        const uint32_t oldest = back;
        unlink(oldest);
        present[oldest] = false;
        --size;
      }
    }
  }
  return static_cast<double>(hits) / static_cast<double>(trace.size());
}

struct Result {
  const char* name;
  double exact_lru;
  double tarnwick;
};

std::string Ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::string Json(const std::vector<Result>& results, uint64_t accesses) {
  std::string out = "{\"capacity_blocks\": " + std::to_string(kCapacityBlocks) +
                    ", \"accesses\": " + std::to_string(accesses) + ", \"traces\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::string("{\"name\": \"") + results[i].name + "\", \"exact_lru\": " +
           Ratio(results[i].exact_lru) + ", \"tarnwick\": " + Ratio(results[i].tarnwick) + "}";
  }
  return out + "]}\n";
}

std::string Markdown(const std::vector<Result>& results, uint64_t accesses) {
  std::string out = "Hit ratio of the cache's eviction order against exact LRU, " +
                    std::to_string(kCapacityBlocks) + " blocks, " + std::to_string(accesses) +
                    " accesses per trace.\n\n"
                    "| trace | exact LRU | tarnwick | difference (points) |\n"
                    "|---|---:|---:|---:|\n";
  for (const Result& r : results) {
    char diff[32];
    std::snprintf(diff, sizeof diff, "%+.2f", 100.0 * (r.tarnwick - r.exact_lru));
    out += std::string("| ") + r.name + " | " + Ratio(r.exact_lru) + " | " + Ratio(r.tarnwick) +
           " | " + diff + " |\n";
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "lru_replay: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool TakeValue(const char* arg, const char* name, std::string* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

int Main(int argc, char** argv) {
  bool quick = false;
  bool touches = true;
  std::string json, markdown;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--without-touches") == 0) {
      touches = false;
    } else if (!TakeValue(argv[i], "--json", &json) &&
               !TakeValue(argv[i], "--markdown", &markdown)) {
      std::fprintf(stderr,
                   "usage: lru_replay [--quick] [--json=FILE] [--markdown=FILE] "
                   "[--without-touches]\n");
      return 2;
    }
  }
  const uint64_t accesses = quick ? kQuickAccesses : kFullAccesses;
  std::vector<Result> results;
  bool within = true;
  std::printf("capacity %u blocks, %llu accesses per trace\n", kCapacityBlocks,
              static_cast<unsigned long long>(accesses));
  std::printf("%-16s %10s %10s\n", "trace", "exact_lru", "tarnwick");
  for (const TraceShape& shape : kTraces) {
    const std::vector<uint32_t> trace = MakeTrace(shape, accesses);
    const Result result{shape.name, ReplayExact(trace), ReplayCache(trace, touches)};
    const bool ok = result.tarnwick >= result.exact_lru - kTolerance;
    std::printf("%-16s %10.4f %10.4f%s\n", result.name, result.exact_lru, result.tarnwick,
                ok ? "" : "  more than one point below exact LRU");
    within = within && ok;
    results.push_back(result);
  }
  bool written = true;
  if (!json.empty()) written = WriteFile(json, Json(results, accesses)) && written;
  if (!markdown.empty()) written = WriteFile(markdown, Markdown(results, accesses)) && written;
  return within && written ? 0 : 1;
}

}  // namespace

}  // namespace tarnwick::bench

int main(int argc, char** argv) { return tarnwick::bench::Main(argc, argv); }
