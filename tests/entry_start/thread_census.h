// How many threads the test process runs, where the system says (Linux:
// /proc/self/task); nothing elsewhere, and the checks that need it are
// skipped.
#pragma once

#include <chrono>
#include <optional>

namespace tarnwick::test {

std::optional<int> ProcessThreadCount();

// Waits up to `timeout` for the count to drop to `limit` or below; the last
// count seen, or nothing where threads cannot be counted.
std::optional<int> WaitForThreadCountAtMost(int limit, std::chrono::milliseconds timeout);

}  // namespace tarnwick::test
