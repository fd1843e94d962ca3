// The text forms the log writer produces: the head of each line and the name
// of each day's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace tarnwick::log {

// The longest line head for a real clock: "HH:MM:SS.mmm", the separator,
// "T" and up to 8 hexadecimal digits, a tab, a tag of 9 characters. A line
// buffer of the separator's length + kLineOverhead + the message's length
// holds the head, the message, CR LF and a terminating zero.
inline constexpr size_t kLineOverhead = 41;

// Writes "%02hu:%02hu:%02hu.%03hu%sT%06X\t%s" (hour, minute, second,
// millisecond, separator, thread id, tag) into `out`, zero-terminated, and
// returns its length; at most `capacity` - 1 characters are written.
size_t FormatLineHead(char* out, size_t capacity, const platform::LocalDateTime& time,
                      const char* separator, uint32_t thread_id, const char* tag);

// `prefix` followed by "%04hu%02hu%02hu.log" (year, month, day).
std::string DailyFileName(const std::string& prefix, const platform::LocalDateTime& time);

// Year, month, day of week and day as one value: the first four fields of
// the time record, compared whole to tell whether two times share a day.
uint64_t DateKey(const platform::LocalDateTime& time);

}  // namespace tarnwick::log
