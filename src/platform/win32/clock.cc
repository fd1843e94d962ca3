// Clocks on Windows.
#include "platform/clock.h"

#include <windows.h>

#include <cstddef>

namespace tarnwick::platform {

// Pins LocalDateTime to SYSTEMTIME's layout of eight 16-bit fields, in which the day of the week
// comes before the day of the month.
static_assert(sizeof(SYSTEMTIME) == sizeof(LocalDateTime));
static_assert(offsetof(SYSTEMTIME, wDayOfWeek) == offsetof(LocalDateTime, day_of_week));
static_assert(offsetof(SYSTEMTIME, wMilliseconds) == offsetof(LocalDateTime, milliseconds));

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

}  // namespace

// At 64 bits the millisecond count does not wrap after 49.7 days as the 32-bit one does.
uint64_t TickCount64() { return GetTickCount64(); }

uint64_t SystemTimeMs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 10000 intervals of 100 ns make a millisecond, and the rest is dropped: 25000 intervals past
  // the epoch give 2.
  return (t - kUnixEpochAsFileTime) / 10000u;
}

void GetLocalDateTime(LocalDateTime* out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day_of_week = st.wDayOfWeek;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->milliseconds = st.wMilliseconds;
}

}  // namespace tarnwick::platform
