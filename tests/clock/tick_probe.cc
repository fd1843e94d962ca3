// Prints the clocks the plug-in and its timers run on, in milliseconds:
//
//   tick N     the platform tick count (GetTickCount64, CLOCK_BOOTTIME)
//   steady N   std::chrono::steady_clock, which Asio's timers use
//
// The clock runs check with it that a time namespace (and, under wine, the
// wineserver started inside it) really moved the clocks the tests see.
#include <chrono>
#include <cstdio>

#include "platform/clock.h"

int main() {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("tick %llu\nsteady %llu\n",
              static_cast<unsigned long long>(tarnwick::platform::TickCount64()),
              static_cast<unsigned long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(steady).count()));
  return 0;
}
