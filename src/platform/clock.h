// Clocks: the tick count, the system time and the local time.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

// The layout of the Windows SYSTEMTIME record.
struct LocalDateTime {
  uint16_t year;
  uint16_t month;        // 1 to 12
  uint16_t day_of_week;  // 0 (Sunday) to 6
  uint16_t day;          // 1 to 31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(LocalDateTime) == 16);

// Milliseconds since the system started, never going back (GetTickCount64).
uint64_t TickCount64();

// Milliseconds since 1970-01-01 UTC from the system clock.
uint64_t SystemTimeMs();

// The local time with milliseconds (GetLocalTime).
void GetLocalDateTime(LocalDateTime* out);

}  // namespace tarnwick::platform
