// What the process uses, as the host's metrics read it: the figures are
// there and follow what the test does to its own process.
#include "platform/process_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

namespace tarnwick::platform {
namespace {

TEST(ProcessUsageTest, ResidentMemoryGrowsWithTouchedPages) {
  const ProcessUsage before = CurrentProcessUsage();
  ASSERT_TRUE(before.resident_bytes.has_value());
  EXPECT_GT(*before.resident_bytes, 0u);
  // 64 MiB written, so every page is resident.
  constexpr size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  for (size_t i = 0; i < kBytes; i += 4096) block[i] = static_cast<char>(i);
  const ProcessUsage after = CurrentProcessUsage();
  ASSERT_TRUE(after.resident_bytes.has_value());
  EXPECT_GE(*after.resident_bytes, *before.resident_bytes + kBytes / 2);
  EXPECT_NE(block[4096], 1);  // keeps the writes
}

TEST(ProcessUsageTest, ThreadsAndDescriptorsFollowTheProcess) {
  const ProcessUsage before = CurrentProcessUsage();
  ASSERT_TRUE(before.threads.has_value());
#ifndef _WIN32
  // Wine does not count handles; Linux always says.
  ASSERT_TRUE(before.descriptors.has_value());
#endif
  EXPECT_GE(*before.threads, 1u);

  constexpr int kThreads = 4;
  Event release(EventReset::kManual, false);
  std::vector<Thread> threads(kThreads);
  for (Thread& thread : threads) ASSERT_EQ(thread.Start([&] { release.Wait(10000); }), 0);
  constexpr int kFiles = 8;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "tarnwick_process_usage_test.tmp";
  std::vector<std::FILE*> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(std::fopen(path.string().c_str(), "wb"));

  const ProcessUsage during = CurrentProcessUsage();
  release.Set();
  for (Thread& thread : threads) thread.Join();
  for (std::FILE* file : files) {
    if (file != nullptr) std::fclose(file);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  ASSERT_TRUE(during.threads.has_value());
  EXPECT_GE(*during.threads, *before.threads + kThreads);
  EXPECT_EQ(during.descriptors.has_value(), before.descriptors.has_value());
  if (before.descriptors && during.descriptors) {
    EXPECT_GE(*during.descriptors, *before.descriptors + kFiles);
  }
}

}  // namespace
}  // namespace tarnwick::platform
