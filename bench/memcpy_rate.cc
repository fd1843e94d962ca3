#include "bench/memcpy_rate.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace tarnwick::bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

MemcpyResult MeasureMemcpy(uint64_t buffer_bytes, uint32_t copy_bytes, int passes) {
  MemcpyResult result;
  result.buffer_bytes = buffer_bytes;
  result.copy_bytes = copy_bytes;
  if (copy_bytes == 0 || buffer_bytes % copy_bytes != 0 || passes < 1) {
    result.error = "the buffer is not a whole number of copies, or no pass was asked for";
    return result;
  }
  std::unique_ptr<uint8_t[]> from(new (std::nothrow) uint8_t[buffer_bytes]);
  std::unique_ptr<uint8_t[]> to(new (std::nothrow) uint8_t[buffer_bytes]);
  if (!from || !to) {
    result.error = "cannot allocate two buffers of " + std::to_string(buffer_bytes) + " bytes";
    return result;
  }
  for (uint64_t i = 0; i < buffer_bytes; ++i) from[i] = static_cast<uint8_t>(i * 131 + 7);
  std::memset(to.get(), 0, buffer_bytes);

  for (int pass = 0; pass < passes; ++pass) {
    const Clock::time_point start = Clock::now();
    for (uint64_t offset = 0; offset < buffer_bytes; offset += copy_bytes)
      std::memcpy(to.get() + offset, from.get() + offset, copy_bytes);
    const Clock::time_point end = Clock::now();
    result.pass_seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  // Reading the copy back also keeps the compiler from dropping the copies.
  if (std::memcmp(to.get(), from.get(), buffer_bytes) != 0)
    result.error = "the copy does not hold the source's bytes";
  return result;
}

}  // namespace tarnwick::bench
