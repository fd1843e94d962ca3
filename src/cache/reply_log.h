// The log lines of reply completion: a failed reply at level 5, a reply
// slower than kSlowReplyMs at level 4, each in the form of its request type
// (12 list, 3 data, any other), and the line of a reply the thread pool
// refused.
//
// Everything is read from the reply context (its frame header and its copy
// of the request's parameters), never from the request record, which may be
// gone by the time the line is written; the record facts the lines need are
// taken before the reply is dispatched.
#pragma once

#include <cstdint>
#include <string>

#include "channel/reply_context.h"
#include "log/logger.h"
#include "platform/error.h"

namespace tarnwick::cache {

// Replies slower than this are logged.
inline constexpr uint32_t kSlowReplyMs = 2000;

// Both clocks read at one moment: the tick count, which every duration
// comes from (the context's times are on it), and the system time, for the
// one time of day a line shows.
struct ClockReading {
  uint64_t tick_ms;
  uint64_t system_ms;
};

// The system time (milliseconds since 1970) at which the tick count read
// `tick_ms`, as seen from `now`: a change of the system time since then
// moves it with the clock, as a log reader expects. 0 (not reached) stays 0.
uint64_t SystemTimeAt(uint64_t tick_ms, const ClockReading& now);

// The disk key of a data request's read parameters as 40 upper-case
// hexadecimal digits.
std::string DiskKeyHex(const uint8_t* key20);

// The tag of a list reply: the first character of the request's text, or,
// when `has_parameter_block`, the block's disk key, a space and that
// character. The parameter copy is read only within the payload.
std::string ListTag(const channel::ReplyContext& context, bool has_parameter_block);

// Writes the failure or slow-reply line of `context`, if it needs one. Its
// elapsed figure is the tick count of `now` minus the submit time, both cut
// to 32 bits; its steps (01, 12, 23) are the differences of the context's
// times; its send figure is the send time as system time.
void LogReply(log::Logger& logger, const channel::ReplyContext& context, void* connection,
              const ClockReading& now);

void LogHandOverFailed(log::Logger& logger, const channel::ReplyContext& context,
                       platform::SystemError error);

}  // namespace tarnwick::cache
