// The host's own figures in process: per-disk counters recorded from many
// threads at once, the history's ring and its sampling thread, and the
// history's JSON for a small case. Here rather than with the host program's
// tests so that the ThreadSanitizer and Windows builds run them.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/program/disk_figures.h"
#include "host/program/host_history.h"
#include "support/eventually.h"

namespace tarnwick::host {
namespace {

using namespace std::chrono_literals;

TEST(DiskFiguresTest, CountsEveryReadFromManyThreads) {
  DiskFigures figures;
  constexpr int kThreads = 8;
  constexpr int kReads = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&figures, t] {
      for (int i = 0; i < kReads; ++i) {
        // Every tenth read fails; latencies spread over the buckets.
        const bool ok = i % 10 != 0;
        figures.OnNbdRead(4096, ok, std::chrono::microseconds(10 * (i % 100) + t));
        figures.RecordPluginRead(i % 3 == 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const DiskCounts counts = figures.Counts();
  constexpr uint64_t kAll = uint64_t{kThreads} * kReads;
  EXPECT_EQ(counts.nbd_reads, kAll);
  EXPECT_EQ(counts.nbd_read_errors, kAll / 10);
  EXPECT_EQ(counts.nbd_read_bytes, (kAll - kAll / 10) * 4096);
  EXPECT_EQ(counts.reads_waited + counts.reads_no_wait, kAll);
  EXPECT_EQ(counts.reads_waited, uint64_t{kThreads} * ((kReads + 2) / 3));

  const metrics::HistogramSnapshot latency = figures.Latency();
  uint64_t total = 0;
  for (uint64_t count : latency.counts) total += count;
  EXPECT_EQ(total, kAll);
  // Nothing took more than a millisecond: the buckets past 1 ms are empty.
  for (size_t i = 0; i < latency.upper_bounds.size(); ++i) {
    if (latency.upper_bounds[i] > 0.001) {
      EXPECT_EQ(latency.counts[i], 0u) << latency.upper_bounds[i];
    }
  }
  EXPECT_EQ(latency.counts.back(), 0u);
  EXPECT_GT(latency.sum, 0.0);
  EXPECT_LT(latency.sum, kAll * 0.001);
}

HistorySample SampleAt(double t, uint64_t reads) {
  HistorySample sample;
  sample.t = t;
  sample.disks.resize(1);
  sample.disks[0].nbd_reads = reads;
  return sample;
}

TEST(HostHistoryTest, KeepsTheNewestSamplesOldestFirst) {
  HostHistory history(3);
  EXPECT_TRUE(history.Samples().empty());
  for (int i = 0; i < 2; ++i) history.Add(SampleAt(i, i));
  ASSERT_EQ(history.Samples().size(), 2u);
  for (int i = 2; i < 8; ++i) history.Add(SampleAt(i, i));
  const std::vector<HistorySample> samples = history.Samples();
  ASSERT_EQ(samples.size(), 3u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].t, 5.0 + i);
    EXPECT_EQ(samples[i].disks[0].nbd_reads, 5u + i);
  }
}

TEST(HostHistoryTest, SamplerAddsSamplesWhileTheyAreRead) {
  HostHistory history(5);
  std::atomic<int> taken{0};
  HistorySampler sampler(
      &history, [&taken] { return SampleAt(taken.fetch_add(1), 0); }, 5ms);
  sampler.Start();
  // Read while it adds: the ring stays within its span, oldest first.
  bool ordered = true;
  ASSERT_TRUE(test::Eventually([&] {
    const std::vector<HistorySample> samples = history.Samples();
    for (size_t i = 1; i < samples.size(); ++i) ordered &= samples[i].t > samples[i - 1].t;
    return samples.size() == 5 && samples.front().t >= 3;
  }));
  EXPECT_TRUE(ordered);
  sampler.Stop();
  const int after_stop = taken.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(taken.load(), after_stop);
}

TEST(HostHistoryTest, JsonHasTheSharedShape) {
  std::vector<HistoryDisk> disks = {{"a\"b", "nbd://127.0.0.1:1/a%22b", 131072},
                                    {"c", "nbd://127.0.0.1:1/c", 5}};
  HistorySample sample;
  sample.t = 1.5;
  sample.disks.resize(2);
  sample.disks[0] = DiskSample{3, 300, 2, 1, 131072, 4, 1};
  sample.disks[1] = DiskSample{1, 5, 0, 1, 0, 1, 1};
  EXPECT_EQ(HostHistoryJson(2.25, 8192, disks, {sample}),
            "{\"interval_s\":1,\"span_s\":600,\"now_s\":2.250,\"capacity_blocks\":8192,"
            "\"disks\":[{\"name\":\"a\\\"b\",\"export\":\"nbd://127.0.0.1:1/a%22b\","
            "\"size\":131072},{\"name\":\"c\",\"export\":\"nbd://127.0.0.1:1/c\",\"size\":5}],"
            "\"samples\":[{\"t\":1.500,\"nbd_reads\":4,\"nbd_read_bytes\":305,"
            "\"reads_no_wait\":2,\"reads_waited\":2,\"peer_bytes\":131072,\"pulls_sent\":5,"
            "\"disks\":[{\"nbd_reads\":3,\"nbd_read_bytes\":300,\"reads_no_wait\":2,"
            "\"reads_waited\":1,\"peer_bytes\":131072,\"held_blocks\":1},"
            "{\"nbd_reads\":1,\"nbd_read_bytes\":5,\"reads_no_wait\":0,\"reads_waited\":1,"
            "\"peer_bytes\":0,\"held_blocks\":1}]}]}");
  EXPECT_EQ(HostHistoryJson(0, std::nullopt, {}, {}),
            "{\"interval_s\":1,\"span_s\":600,\"now_s\":0.000,\"capacity_blocks\":null,"
            "\"disks\":[],\"samples\":[]}");
}

}  // namespace
}  // namespace tarnwick::host
