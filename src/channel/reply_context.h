// ReplyContext: the channel client's record of one request, from Submit to
// its one OnReply.
//
// The frame header and the payload follow each other, so that one write
// sends the whole frame. Layout (the receiver of OnReply reads it):
//
//    0  u64 submit time     tick count (platform::TickCount64) at Submit
//    8  u64 send time       tick count when its frame write was started
//   16  u64 header time     tick count when its reply header was read
//   24  u64 body time       tick count when its body buffer was obtained;
//                           0 without body
//   32  u32 queue length    the connection's send queue, counting it, when queued
//   36  u32 in-flight count the connection's requests awaiting a reply then
//   40  ptr data            reply body or null
//   48  i32 status          } the status block handed on by OnReply
//   52  u32 length          }
//   56  ptr request record  the caller's record
//   64  16  frame header    fn, length, id as wire bytes
//   80  ... payload         layout A, B or C
//
// The four times are on the tick count, never the system time: expiry and
// every figure taken from them are durations, and a café PC's clock is
// often set while requests wait. 0 means "not reached". A time that is
// shown as such (the slow line's send time) is turned into system time when
// the line is written.
//
// Where contexts come from, and where the receiver of OnReply gives them
// back: type 3 requests use 344-byte blocks of the context pool (Free there);
// every other context comes from the channel client's heap (Free there).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status_block.h"

namespace tarnwick::channel {

struct ReplyContext {
  uint64_t submit_time;
  uint64_t send_time;
  uint64_t header_time;
  uint64_t body_time;
  uint32_t queue_length;
  uint32_t in_flight_count;
  uint8_t* data;
  StatusBlock status_block;
  const RequestHeader* record;
  uint8_t frame_header[kFrameHeaderSize];

  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this) + sizeof(ReplyContext); }
  const uint8_t* payload() const {
    return reinterpret_cast<const uint8_t*>(this) + sizeof(ReplyContext);
  }
  // The frame as it goes on the wire: header and payload.
  const uint8_t* frame() const { return frame_header; }
  size_t frame_size() const { return kFrameHeaderSize + payload_length(); }

  uint32_t fn() const { return LoadLittle32(frame_header); }
  uint32_t payload_length() const { return LoadLittle32(frame_header + 4); }
  uint64_t id() const { return LoadLittle64(frame_header + 8); }
  // The request type as it was sent (mf, wire byte 2).
  uint8_t sent_type() const { return frame_header[2]; }
};

static_assert(offsetof(ReplyContext, submit_time) == 0);
static_assert(offsetof(ReplyContext, send_time) == 8);
static_assert(offsetof(ReplyContext, header_time) == 16);
static_assert(offsetof(ReplyContext, body_time) == 24);
static_assert(offsetof(ReplyContext, queue_length) == 32);
static_assert(offsetof(ReplyContext, in_flight_count) == 36);
static_assert(offsetof(ReplyContext, data) == 40);
static_assert(offsetof(ReplyContext, status_block) == 48);
static_assert(offsetof(ReplyContext, record) == 56);
static_assert(offsetof(ReplyContext, frame_header) == 64);
static_assert(sizeof(ReplyContext) == 80);

// The fixed part, ahead of the payload.
inline constexpr size_t kReplyContextFixedSize = sizeof(ReplyContext);
// A context pool block: the fixed part, the request parameter and a
// parameter block of up to 256 bytes.
inline constexpr size_t kDataContextSize = kReplyContextFixedSize + 8 + 256;
static_assert(kDataContextSize == 344);
// The context of an unsolicited server message: the fixed part, a zero
// request-parameter slot, the made-up 8-byte request record, 8 spare bytes.
inline constexpr size_t kUnsolicitedRecordOffset = kReplyContextFixedSize + 8;
inline constexpr size_t kUnsolicitedContextSize = kUnsolicitedRecordOffset + 8 + 8;
static_assert(kUnsolicitedContextSize == 104);

// The bytes of a block buffer, the body of a reply to a size-word-0 request.
inline constexpr uint32_t kBlockBufferSize = 131072;

}  // namespace tarnwick::channel
