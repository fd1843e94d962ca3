// Many host threads reading three disks at random (and now and then pushing a
// block as a peer would) while the server delays its replies and drops its
// connections: every read that completes has the image's bytes, every one
// that fails says so with a negative status, and the cache ends consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_fixture.h"

namespace tarnwick::test {
namespace {

#if defined(__SANITIZE_THREAD__)
#define TW_CACHE_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_CACHE_STRESS_TSAN 1
#endif
#endif

// Fewer reads where every one costs more: under ThreadSanitizer and wine.
#if defined(TW_CACHE_STRESS_TSAN)
constexpr int kReadsPerThread = 60;
#elif defined(_WIN32)
constexpr int kReadsPerThread = 150;
#else
constexpr int kReadsPerThread = 300;
#endif
constexpr int kThreads = 16;
constexpr uint32_t kMaxLength = 1048576 + 4096;
// Only a guard against a hang: the reads normally end long before.
constexpr std::chrono::minutes kTimeLimit(4);

struct Tally {
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::atomic<int> pushed{0};
};

ReadSpec RandomRead(std::mt19937_64& random, uint64_t size) {
  auto below = [&random](uint64_t n) { return n == 0 ? 0 : random() % n; };
  ReadSpec spec;
  switch (random() % 8) {
    case 0: {  // small, inside one block
      spec.offset = below(size);
      spec.length = static_cast<uint32_t>(below(std::min<uint64_t>(8192, size - spec.offset) + 1));
      break;
    }
    case 1: {  // across a block boundary
      const uint64_t boundary = kBlock * (1 + below(size / kBlock));
      spec.offset = boundary - 1 - below(std::min<uint64_t>(boundary, 5000));
      spec.length = static_cast<uint32_t>(
          std::min<uint64_t>(boundary - spec.offset + 1 + below(200000), size - spec.offset));
      break;
    }
    case 2: {  // ending at the end of the disk
      spec.length = static_cast<uint32_t>(below(std::min<uint64_t>(kMaxLength, size) + 1));
      spec.offset = size - spec.length;
      break;
    }
    case 3: {  // past the end of the disk: refused
      spec.offset = size - below(std::min<uint64_t>(size, 3 * kBlock));
      spec.length = static_cast<uint32_t>(size - spec.offset + 1 + below(kBlock));
      break;
    }
    default: {  // anywhere, up to a megabyte and a bit
      spec.offset = below(size);
      spec.length =
          static_cast<uint32_t>(below(std::min<uint64_t>(kMaxLength, size - spec.offset) + 1));
      break;
    }
  }
  return spec;
}

using CacheStressTest = CacheTest;

TEST_F(CacheStressTest, RandomReadsUnderDelaysAndDroppedConnections) {
  entry::ReadAheadSettings read_ahead;
  read_ahead.multiple = 2;
  read_ahead.minSegment = 4;
  read_ahead.maxSegment = 16;
  // Sizes that leave every disk's last block short, and enough blocks that
  // the cold ones keep the server busy (and dropping connections) throughout.
  ASSERT_NO_FATAL_FAILURE(StartCache(
      {{"one", 150 * kBlock + 4097, 51},
       {"two", 200 * kBlock + 1, 52},
       {"three", 90 * kBlock + 131071, 53}},
      // Replies a little late, a connection dropped after every 25
      // replies on it, one body cut short, one reply to an unknown id.
      {"--delay-ms", "2", "--drop-after", "25", "--cut-body-at", "60", "--unknown-id-at", "90"}, 8,
      cache::CacheTimings(), uint64_t{1} << 30, read_ahead));
  const std::vector<std::string> names = {"one", "two", "three"};
  std::vector<IDataProvider*> providers;
  for (const std::string& name : names) providers.push_back(Open(name));

  Tally tally;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(1000 + t);
      for (int i = 0; i < kReadsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
        done.fetch_add(1);
        const size_t which = random() % names.size();
        const TestDisk& target = disk(names[which]);
        if (random() % 16 == 0) {
          // A peer pushes a block with the image's bytes, racing the fetches.
          const uint64_t offset = kBlock * (random() % (target.image.size() / kBlock + 1));
          const uint32_t length =
              static_cast<uint32_t>(std::min<uint64_t>(kBlock, target.image.size() - offset));
          const Status stored =
              Cache(providers[which])
                  ->StoreBlock(static_cast<int64_t>(offset), target.image.data() + offset, length);
          if (stored == kStatusSuccess) tally.pushed.fetch_add(1);
          if (stored != kStatusSuccess && stored != kStatusBlockNotPending) {
            tally.wrong.fetch_add(1);
            ADD_FAILURE() << names[which] << " push at " << offset << ": " << stored;
          }
          continue;
        }
        ReadSpec spec = RandomRead(random, target.image.size());
        if (random() % 8 == 0) spec.request_class = kRequestClass254;
        if (random() % 8 == 0) spec.param_flags = kReadFlagNoReadAhead;
        const bool no_data = random() % 16 == 0;
        if (no_data) spec.flags = kRequestFlagNoData;
        const ReadResult got = Read(providers[which], target, spec);
        if (spec.offset + spec.length > target.image.size()) {
          if (got.read == kStatusEndOfFile) {
            tally.refused.fetch_add(1);
          } else {
            tally.wrong.fetch_add(1);
            ADD_FAILURE() << names[which] << " past the end " << spec.offset << "+" << spec.length
                          << ": " << got.read;
          }
          continue;
        }
        if (got.read != kStatusPending || !got.completed) {
          tally.wrong.fetch_add(1);
          ADD_FAILURE() << names[which] << " " << spec.offset << "+" << spec.length << ": Read "
                        << got.read << ", completed " << got.completed;
          continue;
        }
        const host::ReadOutcome& outcome = got.outcome;
        if (outcome.status < 0 && !outcome.has_data && outcome.length == 0) {
          tally.failed.fetch_add(1);
        } else if (no_data && outcome.status == kStatusSuccess && outcome.length == 0 &&
                   !outcome.has_data) {
          tally.succeeded.fetch_add(1);
        } else if (!no_data && outcome.status == kStatusSuccess && outcome.length == spec.length &&
                   Bytes(got) == Expected(target, spec.offset, spec.length)) {
          tally.succeeded.fetch_add(1);
        } else {
          tally.wrong.fetch_add(1);
          ADD_FAILURE() << names[which] << " " << spec.offset << "+" << spec.length << ": status "
                        << outcome.status << ", length " << outcome.length << ", bytes "
                        << (Bytes(got) == Expected(target, spec.offset, spec.length) ? "right"
                                                                                     : "wrong");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_GT(tally.succeeded.load(), 0);
  if (done.load() < kThreads * kReadsPerThread) {
    ADD_FAILURE() << "only " << done.load() << " operations within the time limit";
  }
  const int64_t tunnels = ServerTunnelsOpened();
  std::printf(
      "reads: %d succeeded, %d failed, %d refused past the end; %d blocks stored; "
      "%lld tunnels\n",
      tally.succeeded.load(), tally.failed.load(), tally.refused.load(), tally.pushed.load(),
      static_cast<long long>(tunnels));
  // The connections were dropped and opened again while the reads ran.
  EXPECT_GT(tunnels, 4);

  // Every batch finishes; no read is left waiting or completed twice; every
  // block the cache kept holds the image's bytes.
  for (size_t d = 0; d < names.size(); ++d) {
    ASSERT_TRUE(BatchesDone(providers[d])) << names[d];
    const TestDisk& target = disk(names[d]);
    for (uint64_t offset = 0; offset < target.image.size(); offset += kBlock) {
      const BlockView block = Inspect(providers[d], offset);
      if (!block.indexed) continue;
      EXPECT_GE(block.state, 0) << names[d] << " block " << offset / kBlock;
      EXPECT_TRUE(block.bytes ==
                  Expected(target, offset, static_cast<uint32_t>(block.bytes.size())))
          << names[d] << " block " << offset / kBlock;
    }
  }
  EXPECT_EQ(host_.read_completions().pending(), 0u);
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  for (IDataProvider* provider : providers) provider->Close(0);
}

}  // namespace
}  // namespace tarnwick::test
