/*
 * Derives line heads, file names and day keys from a local time record and keeps no state.
 */
#include "log/line_format.h"

#include <cstdio>
#include <cstring>

namespace tarnwick::log {

size_t FormatLineHead(char* out, size_t capacity, const platform::LocalDateTime& time,
                      const char* separator, uint32_t thread_id, const char* tag) {
  int n = std::snprintf(out, capacity, "%02hu:%02hu:%02hu.%03hu%sT%06X\t%s", time.hour,
                        time.minute, time.second, time.milliseconds, separator, thread_id, tag);
  if (n < 0) {
    if (capacity > 0) out[0] = '\0';
    return 0;
  }
  size_t length = static_cast<size_t>(n);
  // snprintf returns the length it wanted; a head that was cut counts as capacity - 1, since the
  // caller appends the message at this offset.
  return length < capacity ? length : (capacity > 0 ? capacity - 1 : 0);
}

std::string DailyFileName(const std::string& prefix, const platform::LocalDateTime& time) {
  char date[32];
  int n = std::snprintf(date, sizeof(date), "%04hu%02hu%02hu.log", time.year, time.month, time.day);
  return prefix + std::string(date, n > 0 ? static_cast<size_t>(n) : 0);
}

uint64_t DateKey(const platform::LocalDateTime& time) {
  uint64_t key;
  static_assert(sizeof(key) == 4 * sizeof(uint16_t));
  // Takes the record's first eight bytes, so those four fields must stay in front. The value is
  // fit for equality only, not for ordering days.
  std::memcpy(&key, &time, sizeof(key));
  return key;
}

}  // namespace tarnwick::log
