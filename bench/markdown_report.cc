/*
 * Turns finished benchmark runs into one Markdown report. KeepingReporter gathers the runs while
 * the console output goes on as usual, and CacheReport then takes the gathered runs with the
 * RunFacts of the session. Each section writer appends to the same string stream, so the order of
 * the calls in CacheReport is the order of the page. The writers look their runs up by registered
 * name through Figures or Single and read the numbers out of the run's counters. A run that is
 * absent or ended in an error becomes a placeholder instead of stopping the report, and its error
 * message goes into the closing list of faults.
 */
#include "bench/markdown_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

namespace tarnwick::bench {

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// A double, so rates and sizes keep their fraction. The prose divides whole byte counts by 1024 *
// 1024 as integers instead, which drops any remainder.
constexpr double kMiB = 1024.0 * 1024.0;

// The format must hold exactly one conversion, for a double. Output beyond 63 characters is cut
// off by snprintf, not written past the buffer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A counter the run doesn't have reads as 0, so in a table it looks the same as a measured zero.
// Callers that divide by a counter therefore test it for being above 0 first.
double Counter(const Run& run, const char* name) {
  const auto it = run.counters.find(name);
  return it == run.counters.end() ? 0.0 : it->second.value;
}

// The figure of each thread count of one benchmark: the median of repeated
// runs, else the single run.
std::map<int64_t, Run> Figures(const std::vector<Run>& runs, const std::string& name) {
  // Keyed by thread count, so iteration goes from the fewest threads to the most. A later run with
  // the same thread count replaces the earlier one.
  std::map<int64_t, Run> medians, singles;
  for (const Run& run : runs) {
    // The function name is the bare registered name, without the thread suffix, so one name
    // matches the runs of every thread count. Runs that failed are left out here, and so count as
    // missing in all tables.
    if (run.run_name.function_name != name || run.error_occurred) continue;
    if (run.run_type == Run::RT_Aggregate) {
      // Other aggregates, such as the mean and the standard deviation, are dropped. They must not
      // fall into the singles, where they would pass for measured runs.
      if (run.aggregate_name == "median") medians[run.threads] = run;
    } else {
      singles[run.threads] = run;
    }
  }
  // The choice is made for the whole benchmark, not per thread count: with medians for 1 and 4
  // threads and single runs for 1, 4 and 8, the result holds only 1 and 4.
  return medians.empty() ? singles : medians;
}

// For benchmarks shown as one figure. If there are several thread counts, the one with the fewest
// threads is taken, as the map is sorted. The run is returned as a copy because the map ends with
// this call.
std::optional<Run> Single(const std::vector<Run>& runs, const std::string& name) {
  const std::map<int64_t, Run> figures = Figures(runs, name);
  if (figures.empty()) return std::nullopt;
  return figures.begin()->second;
}

// The adjusted time is per iteration and in the run's own unit, so it has to be scaled before runs
// with different units can share a column: 0.25 in microseconds becomes 250.
double Nanoseconds(const Run& run) {
  double ns = run.GetAdjustedRealTime();
  switch (run.time_unit) {
    case benchmark::kSecond:
      ns *= 1e9;
      break;
    case benchmark::kMillisecond:
      ns *= 1e6;
      break;
    case benchmark::kMicrosecond:
      ns *= 1e3;
      break;
    case benchmark::kNanosecond:
      break;
  }
  return ns;
}

// The time of one read on one thread. Google Benchmark divides the wall
// time by the reads of all threads together.
double ReadNanoseconds(const Run& run) {
  // With 4 threads and a reported 50 ns, each thread spent 200 ns on one of its reads.
  return Nanoseconds(run) * static_cast<double>(run.threads);
}

// Writes two tables from the same runs: first one thread against as many threads as there are
// cores, then a row for each thread count that was run.
void HitTables(std::ostringstream& out, const std::vector<Run>& runs, const RunFacts& facts) {
  // The first of each pair must equal the name the benchmark is registered under, the second is
  // the row's label. Both tables keep this order.
  const std::pair<const char*, const char*> sizes[] = {
      {kHit4KiB, "4 KiB"},
      {kHit64KiB, "64 KiB"},
      {kHit4KiBTable, "4 KiB, completion table"},
      {kHit64KiBTable, "64 KiB, completion table"},
      {kHit4KiBNoCopy, "4 KiB, no copy"},
      {kHit64KiBNoCopy, "64 KiB, no copy"}};
  out << "## Hit path\n\n"
      << "Reads of cached blocks in this process: the plug-in object with the host library's host, "
         "every block of a "
      << facts.hit_range_bytes / (1024 * 1024)
      << " MiB range cached beforehand, reads at random places in that range (multiples of the "
         "read size), one read at a time on each thread. The host's completion copies the data "
         "into the read's own buffer, as a host copies it into its answer; the reader then checks "
         "its first and last bytes. The rows marked \"completion table\" complete through "
         "host::ReadCompletionTable instead (registered before each Read, as the test host does), "
         "which copies into a new vector under one lock for the whole process. The rows marked \"no "
         "copy\" keep only the data's address, checked against where its block holds it (every "
         "byte of the range was checked as it was cached): the plug-in's own path, without the "
         "host's reading or copying of the bytes. ns/read is the "
         "time of one read on one thread; reads/s counts all threads; the scaling is reads/s "
         "against one thread.\n\n";
  out << "| read | ns/read, 1 thread | ns/read, " << facts.cores
      << " threads | reads/s, 1 thread | reads/s, " << facts.cores << " threads | scaling (ideal "
      << facts.cores << ") |\n"
      << "|---|---:|---:|---:|---:|---:|\n";
  for (const auto& [name, label] : sizes) {
    const std::map<int64_t, Run> figures = Figures(runs, name);
    const auto one = figures.find(1);
    // The map's keys are signed 64-bit, hence the cast. The row has figures only if the benchmark
    // ran with exactly this number of threads; on a single core both lookups find the same run and
    // the scaling is 1.00.
    const auto all = figures.find(static_cast<int64_t>(facts.cores));
    if (one == figures.end() || all == figures.end()) {
      out << "| " << label << " | no figure | | | | |\n";
      continue;
    }
    // These rates cover all threads together, so their quotient is the scaling: 2,000,000 reads/s
    // on one thread and 7,000,000 on four give 3.50 against an ideal of 4.
    const double rate_one = Counter(one->second, kReadsPerSecond);
    const double rate_all = Counter(all->second, kReadsPerSecond);
    out << "| " << label << " | " << Format("%.0f", ReadNanoseconds(one->second)) << " | "
        << Format("%.0f", ReadNanoseconds(all->second)) << " | " << Format("%.0f", rate_one)
        << " | " << Format("%.0f", rate_all) << " | "
        << (rate_one > 0 ? Format("%.2f", rate_all / rate_one) : std::string("-")) << " |\n";
  }
  out << "\nEvery thread count:\n\n"
      << "| read | threads | ns/read | reads/s | MiB/s | scaling | server fetches during the run "
         "|\n"
      << "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& [name, label] : sizes) {
    const std::map<int64_t, Run> figures = Figures(runs, name);
    // Without a one-thread run the base is 0 and the scaling column shows a dash, while the other
    // columns are still filled.
    const double base = figures.count(1) ? Counter(figures.at(1), kReadsPerSecond) : 0.0;
    for (const auto& [threads, run] : figures) {
      const double rate = Counter(run, kReadsPerSecond);
      out << "| " << label << " | " << threads << " | " << Format("%.0f", ReadNanoseconds(run))
          << " | " << Format("%.0f", rate) << " | "
          << Format("%.0f", Counter(run, "bytes_per_second") / kMiB) << " | "
          << (base > 0 ? Format("%.2f", rate / base) : std::string("-")) << " | "
          << Format("%.0f", Counter(run, kServerFetches)) << " |\n";
    }
  }
  out << "\n";
}

// The two runs are looked up independently, so either can be missing without hiding the other;
// only the quotient needs both.
void ColdTable(std::ostringstream& out, const std::vector<Run>& runs, const RunFacts& facts) {
  const std::optional<Run> cold = Single(runs, kColdRead);
  const std::optional<Run> tcp = Single(runs, kTcpStream);
  out << "## Cold reads\n\n"
      << "Sequential 1 MiB reads of a " << facts.image_bytes / (1024 * 1024)
      << " MiB disk through a fresh cache (the disk is opened anew for each pass, so no block is "
         "cached) from tarnwick-server on loopback, "
      << facts.queue_depth << " reads in flight, the plug-in with " << facts.io_threads
      << " I/O threads and no read-ahead; every byte is checked. Beside it, in the same run, one "
         "plain TCP stream on 127.0.0.1 (1 MiB writes, 1 MiB reads), the limit of one "
         "connection.\n\n";
  out << "| figure | MiB/s |\n|---|---:|\n";
  // The 0 is just a filler for a missing run. Whether a row says "no figure" depends on the
  // optional, so a run that measured 0 still prints 0.
  const double cold_rate = cold ? Counter(*cold, "bytes_per_second") / kMiB : 0.0;
  const double tcp_rate = tcp ? Counter(*tcp, "bytes_per_second") / kMiB : 0.0;
  out << "| cold reads, 1 MiB, queue depth " << facts.queue_depth << " | "
      << (cold ? Format("%.0f", cold_rate) : std::string("no figure")) << " |\n";
  out << "| one loopback TCP stream | "
      << (tcp ? Format("%.0f", tcp_rate) : std::string("no figure")) << " |\n";
  out << "| cold / TCP | "
      << (cold && tcp && tcp_rate > 0 ? Format("%.2f", cold_rate / tcp_rate) : "-") << " |\n\n";
  if (cold) {
    out << "Server fetches per pass: " << Format("%.0f", Counter(*cold, kServerFetches)) << " for "
        << Format("%.0f", Counter(*cold, kBlocksPerPass)) << " blocks; passes: " << cold->iterations
        << ".\n\n";
  }
}

// The throughput in whole MiB/s, or the placeholder text: 1,048,576,000 bytes per second prints as
// 1000.
std::string Rate(const std::optional<Run>& run) {
  return run ? Format("%.0f", Counter(*run, "bytes_per_second") / kMiB) : std::string("no figure");
}

void SequentialTables(std::ostringstream& out, const std::vector<Run>& runs,
                      const RunFacts& facts) {
  // The limits in brackets after the read-ahead text are fixed words and don't follow
  // facts.read_ahead, so a changed setting needs them edited too. They count blocks of 131072
  // bytes: 1 MiB is 8 blocks and 3 MiB is 24.
  out << "## Sequential reads with read-ahead\n\n"
      << "A whole " << facts.image_bytes / (1024 * 1024)
      << " MiB disk read in order from tarnwick-server on loopback, as a host reads it, by a "
         "plug-in object started afresh for each pass in a child process of the benchmark (so "
         "nothing is cached; its cache holds the whole disk, so nothing is evicted), with the "
         "read-ahead \""
      << facts.read_ahead
      << "\" (multiple 3, 1 MiB to 3 MiB: 8 to 24 blocks after each read) against none. One "
         "thread reads; with 8 in flight it sends the next read as soon as the oldest has "
         "completed. Every read is checked against the image file, re-read into a buffer of the "
         "child's. MiB/s is over the reads of "
      << facts.sequential_passes << (facts.sequential_passes == 1 ? " pass" : " passes")
      << "; the object starts untimed.\n\n";
  out << "| reads | MiB/s, no read-ahead | MiB/s, read-ahead " << facts.read_ahead
      << " | read-ahead / none |\n"
      << "|---|---:|---:|---:|\n";
  for (const SequentialShape& shape : kSequentialShapes) {
    const std::optional<Run> plain = Single(runs, shape.plain);
    const std::optional<Run> ahead = Single(runs, shape.ahead);
    // Kept in bytes per second, since the unit cancels in the quotient; Rate converts for the
    // columns beside it.
    const double plain_rate = plain ? Counter(*plain, "bytes_per_second") : 0.0;
    const double ahead_rate = ahead ? Counter(*ahead, "bytes_per_second") : 0.0;
    out << "| " << shape.label << " | " << Rate(plain) << " | " << Rate(ahead) << " | "
        << (plain && ahead && plain_rate > 0 ? Format("%.2f", ahead_rate / plain_rate) : "-")
        << " |\n";
  }
  out << "\nWhere the reading thread's time went, and the server's data requests per pass by "
         "origin";
  // One block count is printed for the whole table, taken from the first shape's run without
  // read-ahead. If that run is missing, the bracket is left out.
  const std::optional<Run> any = Single(runs, kSequentialShapes[0].plain);
  if (any) out << " (" << Format("%.0f", Counter(*any, kBlocksPerPass)) << " blocks a pass)";
  out << ". \"Inside Read\" is the share of the read time the thread spent in the plug-in's "
         "Read calls; \"done in Read\" the share of reads whose completion had come by the time "
         "Read returned: when every block of the read is in the index already, Read waits on the "
         "calling thread for those still on their way (a fast reply can also beat a slow Read). "
         "While the thread is in Read no further read goes out. Requests beyond the blocks of a "
         "pass are the second, demand fetches that reads sent for read-ahead blocks still "
         "pending when they needed them.\n\n"
      << "| reads | read-ahead | inside Read | longest Read | done in Read | requests | demand | "
         "demand, class 254 | read-ahead | other |\n"
      << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const SequentialShape& shape : kSequentialShapes) {
    // Two rows for each shape. The label is a std::string because the read-ahead text comes from
    // the facts.
    const std::pair<const char*, std::string> modes[] = {{shape.plain, "none"},
                                                         {shape.ahead, facts.read_ahead}};
    for (const auto& [name, mode] : modes) {
      const std::optional<Run> run = Single(runs, name);
      out << "| " << shape.label << " | " << mode << " | ";
      // The label and mode cells are already written, so this fills the remaining eight of the ten
      // columns.
      if (!run) {
        out << "no figure | | | | | | | |\n";
        continue;
      }
      // The shares are fractions of 1, so 0.42 prints as 42%. The doubled percent sign in the
      // format yields a literal one.
      out << Format("%.0f%%", 100 * Counter(*run, kInReadShare)) << " | "
          << Format("%.1f ms", Counter(*run, kLongestReadMs)) << " | "
          << Format("%.0f%%", 100 * Counter(*run, kCompletedInRead)) << " | "
          << Format("%.0f", Counter(*run, kServerFetches)) << " | "
          << Format("%.0f", Counter(*run, kDemandFetches)) << " | "
          << Format("%.0f", Counter(*run, kDemand254Fetches)) << " | "
          << Format("%.0f", Counter(*run, kReadAheadFetches)) << " | "
          << Format("%.0f", Counter(*run, kOtherFetches)) << " |\n";
    }
  }
  out << "\n";
}

// All figures come from the counters of a single run, so without that run the section ends early.
void MemoryTable(std::ostringstream& out, const std::vector<Run>& runs, const RunFacts& facts) {
  const std::optional<Run> run = Single(runs, kMemoryVsCapacity);
  out << "## Memory against capacity\n\n";
  if (!run) {
    out << "No figure (see the faults).\n\n";
    return;
  }
  // Growth and bound are read as the benchmark set them, not worked out here. The formula in the
  // text below must therefore be kept in step with the code that sets the bound.
  const double cache = Counter(*run, kCacheBytes);
  const double capacity = Counter(*run, kCapacityBlocks);
  const double before = Counter(*run, kPeakBefore);
  const double peak = Counter(*run, kPeakAfter);
  const double growth = Counter(*run, kPeakGrowth);
  const double bound = Counter(*run, kMemoryBound);
  out << "A plug-in object with a cache of " << Format("%.0f", cache / kMiB) << " MiB ("
      << Format("%.0f", capacity) << " blocks of capacity), alone in a child process of the "
      << "benchmark (no image in its memory), reads a " << facts.image_bytes / (1024 * 1024)
      << " MiB disk in order: 1 MiB reads, " << facts.queue_depth << " in flight, read-ahead \""
      << facts.read_ahead
      << "\"; every read is checked against the image file. The child's peak resident memory "
         "(VmHWM) is taken before the object starts and again after the reads, once the "
         "held-buffer count has stopped changing (unchanged for 500 ms). The growth is the "
         "object's own memory: the cache, its pools and its threads. The bound is the capacity "
         "times 1.05 plus 64 MiB.\n\n";
  // The same flag also holds back the "above the bound" mark in the table, so the text and the
  // table agree.
  if (!facts.memory_judged) {
    out << "This is a sanitizer build: its shadow memory is in the figures, so they are not "
           "judged against the bound.\n\n";
  }
  const auto mib = [](double bytes) { return Format("%.1f", bytes / kMiB) + " MiB"; };
  // Adds the share of capacity to a block count: 4096 with a capacity of 8192 gives "4096 (0.50 of
  // capacity)". With no capacity known, only the count is printed.
  const auto blocks = [&](double count) {
    return Format("%.0f", count) +
           (capacity > 0 ? " (" + Format("%.2f", count / capacity) + " of capacity)" : "");
  };
  // The factor 131072 turns the capacity from blocks into bytes: 8192 blocks are 1024 MiB, so a
  // growth of 1280 MiB gives 1.25. In the last row the class 254 demand requests are added to the
  // other ones, unlike in the sequential table, which lists them apart.
  out << "| figure | value |\n|---|---:|\n"
      << "| peak resident before the object started | " << mib(before) << " |\n"
      << "| peak resident after the reads | " << mib(peak) << " |\n"
      << "| growth | " << mib(growth) << " |\n"
      << "| bound | " << mib(bound) << " |\n"
      << "| growth / bound | " << (bound > 0 ? Format("%.2f", growth / bound) : "-")
      << (growth > bound && facts.memory_judged ? " (above the bound)" : "") << " |\n"
      << "| growth / capacity | "
      << (capacity > 0 ? Format("%.2f", growth / (capacity * 131072.0)) : "-") << " |\n"
      << "| resident after settling | " << mib(Counter(*run, kResidentAfter)) << " |\n"
      << "| held buffers as the last read completed | " << blocks(Counter(*run, kHeldEnd))
      << " |\n"
      << "| held buffers once settled | " << blocks(Counter(*run, kHeldSettled)) << ", "
      << Format("%.0f", Counter(*run, kSettleMs)) << " ms after the last read |\n"
      << "| blocks of the disk still cached | " << blocks(Counter(*run, kIndexedEnd)) << " |\n"
      << "| read rate | " << Rate(run) << " MiB/s |\n"
      << "| server data requests (demand / read-ahead / other) | "
      << Format("%.0f", Counter(*run, kDemandFetches)) << " / "
      << Format("%.0f", Counter(*run, kReadAheadFetches)) << " / "
      << Format("%.0f", Counter(*run, kDemand254Fetches) + Counter(*run, kOtherFetches))
      << " |\n\n";
}

}  // namespace

// The library calls this before the first run, so the load is not yet raised by the benchmarks
// themselves. The base class's result must be passed on, as it tells the library whether to go
// ahead.
bool KeepingReporter::ReportContext(const Context& context) {
  load_average_ = context.cpu_info.load_avg;
  return benchmark::ConsoleReporter::ReportContext(context);
}

// The library reports in batches, so the runs are appended to those kept before. They are copied,
// which lets them outlast the call.
void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  benchmark::ConsoleReporter::ReportRuns(runs);
}

std::string CacheReport(const std::vector<Run>& runs, const RunFacts& facts) {
  std::ostringstream out;
  out << "# Block cache benchmark\n\n"
      << "Written by `bench/run" << (facts.mode == "quick" ? " --quick" : "") << "` (" << facts.mode
      << " mode) on a machine with " << facts.cores << " cores"
      << (facts.cpu.empty() ? std::string() : " (" + facts.cpu + ")") << "; release build";
  // The list can be empty where the system offers no load averages. The first entry is the
  // one-minute average.
  if (!facts.load_average.empty()) {
    out << "; load average " << Format("%.2f", facts.load_average[0]) << " as the runs began";
  }
  out << ". The raw figures are in cache.json beside this file.\n\n";
  HitTables(out, runs, facts);
  ColdTable(out, runs, facts);
  SequentialTables(out, runs, facts);
  MemoryTable(out, runs, facts);
  // Starts with the faults handed in; errors of runs are added after them.
  std::vector<std::string> errors = facts.faults;
  // A fault stops its benchmark with the fault as the error; list it once.
  for (const Run& run : runs) {
    if (!run.error_occurred) continue;
    // Compares the exact message against the faults handed in, not against the list being built,
    // so two runs that fail with the same new message are both listed.
    if (std::find(facts.faults.begin(), facts.faults.end(), run.error_message) !=
        facts.faults.end())
      continue;
    // The full name carries the thread count, which tells apart failures of one benchmark at
    // different thread counts.
    errors.push_back(run.benchmark_name() + ": " + run.error_message);
  }
  out << "## Faults\n\n";
  if (errors.empty()) out << "None: every read delivered the image's bytes.\n";
  for (const std::string& error : errors) out << "- " << error << "\n";
  return out.str();
}

}  // namespace tarnwick::bench
