// Waiting in tests for something other threads bring about, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::test {

// Polls `done` every millisecond until it holds (true) or `limit` has passed
// (false). The limit only catches hangs; no test measures speed with it.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwick::test
