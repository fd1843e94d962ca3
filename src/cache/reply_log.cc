#include "cache/reply_log.h"

#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "channel/request_payload.h"
#include "log/log_level.h"
#include "log/messages.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/request_records.h"

namespace tarnwick::cache {

namespace {

using channel::kRequestParameterSize;
using channel::LoadLittle32;
using channel::LoadLittle64;

// Where the read parameters of a data request sit in its payload (layout A).
constexpr size_t kBlockLengthOffset = 4;
// These offsets count from the start of the parameter block, so ReadDataFacts first skips
// kRequestParameterSize bytes.
constexpr size_t kBlockAppIdOffset = 8;
constexpr size_t kBlockFileIdOffset = 12;
constexpr size_t kBlockOffsetOffset = 16;
constexpr size_t kBlockKeyOffset = 24;

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast gives
// Print the same type everywhere.
unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }
size_t ConnectionValue(void* connection) { return reinterpret_cast<size_t>(connection); }

uint32_t AppIdOf(const channel::ReplyContext& context) {
  return context.payload_length() >= 4 ? LoadLittle32(context.payload()) : 0;
}

// The read parameters of a data request, as its payload carries them.
struct DataFacts {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t file_id[2] = {0, 0};
  std::string key;
};

DataFacts ReadDataFacts(const channel::ReplyContext& context) {
  DataFacts facts;
  // This one check covers all the reads below, so kDiskDescriptorMinLength must not be less than
  // the end of the key, kBlockKeyOffset + kDiskKeySize. A shorter payload leaves every fact at its
  // default.
  if (context.payload_length() < kRequestParameterSize + kDiskDescriptorMinLength) return facts;
  const uint8_t* block = context.payload() + kRequestParameterSize;
  facts.offset = LoadLittle64(block + kBlockOffsetOffset);
  facts.length = LoadLittle32(block + kBlockLengthOffset);
  facts.file_id[0] = LoadLittle32(block + kBlockAppIdOffset);
  facts.file_id[1] = LoadLittle32(block + kBlockFileIdOffset);
  facts.key = DiskKeyHex(block + kBlockKeyOffset);
  return facts;
}

}  // namespace

uint64_t SystemTimeAt(uint64_t tick_ms, const ClockReading& now) {
  if (tick_ms == 0) return 0;
  return now.system_ms - (now.tick_ms - tick_ms);
}

std::string DiskKeyHex(const uint8_t* key20) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * kDiskKeySize);
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    // The high half goes first, so the byte 0x3F becomes "3F".
    text += kDigits[key20[i] >> 4];
    text += kDigits[key20[i] & 0xF];
  }
  return text;
}

std::string ListTag(const channel::ReplyContext& context, bool has_parameter_block) {
  const uint32_t length = context.payload_length();
  const uint8_t* payload = context.payload();
  std::string tag;
  size_t name = kRequestParameterSize;
  if (has_parameter_block) {
    if (length <= name) return tag;
    // The block's first byte is its own length, the same rule SendFetchesFor relies on when it
    // copies a template.
    const size_t block_length = payload[name];
    // A block too short to hold a key, or one that runs past the payload, adds no key, but its
    // length still moves the name position below.
    if (block_length >= kBlockKeyOffset + kDiskKeySize && name + block_length <= length) {
      tag = DiskKeyHex(payload + name + kBlockKeyOffset);
      tag += ' ';
    }
    name += block_length;
  }
  // Checked again because the block length comes from the payload and may have moved name past the
  // end. A block length of 0 leaves name on that zero byte, so no character is added.
  if (name < length && payload[name] != 0) tag += static_cast<char>(payload[name]);
  return tag;
}

void LogReply(log::Logger& logger, const channel::ReplyContext& context, void* connection,
              const ClockReading& now) {
  const uint32_t elapsed_ms =
      static_cast<uint32_t>(now.tick_ms) - static_cast<uint32_t>(context.submit_time);
  const Status status = context.status_block.status;
  const bool failed = status < 0;
  if (!failed && elapsed_ms <= kSlowReplyMs) return;

  const uint32_t fn = context.fn();
  const uint8_t type = channel::SplitFunctionWord(fn).mf;
  const unsigned long long id = Ull(context.id());
  const size_t conn = ConnectionValue(connection);
  const auto unsigned_status = static_cast<uint32_t>(status);

  if (type == kRequestTypeList) {
    // The frame's flags tell whether a parameter block precedes the name:
    // list requests carry the descriptor without flagging their record.
    const bool has_block = (channel::SplitFunctionWord(fn).flags & channel::kFlagParameterBlock) != 0;
    const std::string tag = ListTag(context, has_block);
    if (failed) {
      logger.Print(log::kLevelError, log::msg::kReplyListError, unsigned_status, AppIdOf(context),
                   id, elapsed_ms, tag.c_str());
    } else {
      logger.Print(log::kLevelWarn, log::msg::kReplyListSlow, elapsed_ms, AppIdOf(context), id,
                   tag.c_str());
    }
    return;
  }

  const unsigned long long to_send = Ull(context.send_time - context.submit_time);
  const unsigned long long to_header = Ull(context.header_time - context.send_time);
  const unsigned long long to_body = Ull(context.body_time - context.header_time);
  const unsigned long long sent = Ull(SystemTimeAt(context.send_time, now));

  if (type == kRequestTypeData) {
    const DataFacts facts = ReadDataFacts(context);
    if (failed) {
      logger.Print(log::kLevelError, log::msg::kReplyDataError, unsigned_status, Ull(facts.offset),
                   facts.length, facts.file_id[0], facts.file_id[1], id, elapsed_ms, conn,
                   facts.key.c_str());
    } else {
      logger.Print(log::kLevelWarn, log::msg::kReplyDataSlow, elapsed_ms, to_send, to_header,
                   to_body, sent, conn, id, fn, context.queue_length, context.in_flight_count,
                   Ull(facts.offset), facts.length, facts.file_id[0], facts.file_id[1],
                   facts.key.c_str());
    }
    return;
  }

  if (failed) {
    logger.Print(log::kLevelError, log::msg::kReplyOtherError, unsigned_status, fn, id, elapsed_ms,
                 conn);
  } else {
    logger.Print(log::kLevelWarn, log::msg::kReplyOtherSlow, elapsed_ms, to_send, to_header,
                 to_body, sent, conn, id, fn, context.queue_length, context.in_flight_count);
  }
}

void LogHandOverFailed(log::Logger& logger, const channel::ReplyContext& context,
                       platform::SystemError error) {
  // Two separate results go into this line: error says why the pool refused the work item, and the
  // status is the reply's own, which may well be a success. OnReply calls this before dispatch and
  // then carries on with the reply.
  logger.Print(log::kLevelError, log::msg::kReplyQueueWorkFailed, error,
               static_cast<uint32_t>(context.status_block.status), AppIdOf(context),
               Ull(context.id()));
}

}  // namespace tarnwick::cache
