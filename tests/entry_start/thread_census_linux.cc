#include <filesystem>
#include <thread>

#include "entry_start/thread_census.h"

namespace tarnwick::test {

std::optional<int> ProcessThreadCount() {
  // ThreadSanitizer starts a helper thread of its own along with the first
  // thread of the process; start one first, so every census counts it.
  static const bool helper_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helper_started;
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

std::optional<int> WaitForThreadCountAtMost(int limit, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> count = ProcessThreadCount();
  while (count && *count > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = ProcessThreadCount();
  }
  return count;
}

}  // namespace tarnwick::test
