// Clocks on POSIX: CLOCK_BOOTTIME for the tick count (it keeps counting
// through suspend, as GetTickCount64 does), CLOCK_REALTIME for the rest.
#include "platform/clock.h"

#include <time.h>

namespace tarnwick::platform {

namespace {

uint64_t Milliseconds(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t TickCount64() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return Milliseconds(ts);
}

uint64_t SystemTimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Milliseconds(ts);
}

void GetLocalDateTime(LocalDateTime* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  out->year = static_cast<uint16_t>(local.tm_year + 1900);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(local.tm_wday);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  // A leap second reads as 60 here; SYSTEMTIME never shows one.
  out->second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

}  // namespace tarnwick::platform
