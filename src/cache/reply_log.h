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

// The disk key of a data request's read parameters as 40 upper-case
// hexadecimal digits.
std::string DiskKeyHex(const uint8_t* key20);

// The tag of a list reply: the first character of the request's text, or,
// when `has_parameter_block`, the block's disk key, a space and that
// character. The parameter copy is read only within the payload.
std::string ListTag(const channel::ReplyContext& context, bool has_parameter_block);

// Writes the failure or slow-reply line of `context`, if it needs one.
// `elapsed_ms` is the time since submission.
void LogReply(log::Logger& logger, const channel::ReplyContext& context, void* connection,
              uint32_t elapsed_ms);

void LogHandOverFailed(log::Logger& logger, const channel::ReplyContext& context,
                       platform::SystemError error);

}  // namespace tarnwick::cache
