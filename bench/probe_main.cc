#include "bench/probe_main.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_image.h"
#include "bench/bench_server.h"
#include "bench/plugin_under_test.h"
#include "bench/probe_process.h"
#include "bench/probe_request.h"
#include "bench/process_memory.h"
#include "bench/sequential_reader.h"
#include "cache/data_provider.h"
#include "entry/read_ahead_settings.h"
#include "entry/thread_count.h"

namespace tarnwick::bench {

namespace {

using Clock = std::chrono::steady_clock;

// How often and how long the held-buffer count is watched after the reads:
// it has settled once it has not changed for kSettleQuiet.
constexpr auto kSettlePoll = std::chrono::milliseconds(10);
constexpr auto kSettleQuiet = std::chrono::milliseconds(500);
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr int kMaxSettlePolls = 2000;

// Checks each read against the same range of the image file, read into a
// buffer of its own (the file is in the page cache, which the process's
// resident memory does not count).
class FileCheck {
 public:
  FileCheck(const std::string& path, uint32_t read_bytes)
      : file_(path, std::ios::binary), expected_(read_bytes, 0) {}

  bool is_open() const { return file_.is_open(); }

  std::string operator()(const ReadSlot& slot, const std::string& disk) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(slot.offset()));
    file_.read(reinterpret_cast<char*>(expected_.data()), slot.length());
    if (!file_ || file_.gcount() != static_cast<std::streamsize>(slot.length()))
      return "the image file cannot be read at " + std::to_string(slot.offset());
    return OutcomeFault(slot, disk, expected_.data());
  }

 private:
  std::ifstream file_;
  std::vector<uint8_t> expected_;
};

struct Held {
  int64_t value;
  Clock::time_point changed;
};

// Watches the held-buffer count until it has not changed for kSettleQuiet,
// for at most kSettleLimit. True when it settled.
bool WaitForSettled(cache::BlockCache& cache, Held* held) {
  const Clock::time_point deadline = Clock::now() + kSettleLimit;
  for (int i = 0; i < kMaxSettlePolls && Clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(kSettlePoll);
    const int64_t now = cache.held_buffers();
    if (now != held->value) {
      *held = {now, Clock::now()};
    } else if (Clock::now() - held->changed >= kSettleQuiet) {
      return true;
    }
  }
  return false;
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "cache_bench probe: %s\n", reason.c_str());
  return 2;
}

}  // namespace

int ProbeMain(int argc, char** argv) {
  ProbeRequest request;
  std::string error;
  if (!ParseProbeArgs(std::vector<std::string>(argv + 2, argv + argc), &request, &error))
    return Fail(error);

  ScratchDir scratch;
  if (!scratch.Create(request.scratch, &error)) return Fail(error);
  FileCheck check(request.image_path, request.read_bytes);
  if (!check.is_open()) return Fail("cannot open " + request.image_path);
  SequentialReader reader(request.depth, request.read_bytes);

  ProcessMemory before;
  if (!ReadProcessMemory(&before)) return Fail("cannot read /proc/self/status");
  // The object takes the settings as it starts; later objects of this
  // process must not inherit them.
  entry::g_readAheadSettings = entry::ParseReadAheadSettings(request.read_ahead);
  PluginUnderTest plugin;
  const bool started = plugin.Start(LoopbackAddress(request.port), entry::kDefaultThreadCount,
                                    request.cache_bytes, scratch.path(), &error);
  entry::g_readAheadSettings = entry::ReadAheadSettings();
  if (!started) return Fail(error);

  BenchDisk disk;
  if (!plugin.FindDisk(1, request.disk, &disk, &error)) return Fail(error);
  std::ifstream image(request.image_path, std::ios::binary | std::ios::ate);
  if (!image || static_cast<uint64_t>(image.tellg()) != disk.size)
    return Fail("the server reports a disk size other than the image file's");
  IDataProvider* provider = plugin.Open(disk);
  if (provider == nullptr) return Fail("the disk cannot be opened");

  ProbeResult result;
  cache::BlockCache& cache = plugin.factory().block_cache();
  result.capacity_blocks = cache.capacity();
  if (cache::CDataProvider::FromInterface(provider)->index_size() != 0)
    result.fault = disk.name + ": a freshly opened disk already holds blocks";

  const Clock::time_point start = Clock::now();
  if (result.fault.empty()) {
    result.fault = reader.Read(&plugin, provider, disk, 0, disk.size,
                               [&](const ReadSlot& slot) { return check(slot, disk.name); });
  }
  const Clock::time_point end = Clock::now();
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.seconds_in_read = reader.seconds_in_read();
  result.longest_read_call = reader.longest_read_call();
  result.reads = reader.reads();
  result.completed_in_read = reader.completed_in_read();
  result.bytes = result.fault.empty() ? disk.size : 0;

  Held held = {cache.held_buffers(), end};
  result.held_end = held.value;
  if (request.settle) {
    result.settled = WaitForSettled(cache, &held);
    result.settle_ms = std::chrono::duration<double, std::milli>(held.changed - end).count();
  }
  result.held_settled = held.value;
  ProcessMemory after;
  const bool measured = ReadProcessMemory(&after);
  result.indexed_end = cache::CDataProvider::FromInterface(provider)->index_size();
  // The object may only go once its disk is closed.
  provider->Close(1);
  if (!measured) return Fail("cannot read /proc/self/status");
  result.peak_before = before.peak_bytes;
  result.peak_after = after.peak_bytes;
  result.resident_after = after.resident_bytes;

  std::printf("%s%s\n", kProbeResultPrefix, ProbeResultJson(result).c_str());
  std::fflush(stdout);
  return result.fault.empty() ? 0 : 1;
}

}  // namespace tarnwick::bench
