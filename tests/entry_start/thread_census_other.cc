/*
 * Gives no count and never waits, so callers must handle an empty result.
 */
#include "entry_start/thread_census.h"

namespace tarnwick::test {

std::optional<int> ProcessThreadCount() { return std::nullopt; }

std::optional<int> WaitForThreadCountAtMost(int, std::chrono::milliseconds) {
  return std::nullopt;
}

}  // namespace tarnwick::test
