// The 16-byte frame header of the tunnel and its function word.
//
// Layout, the same in both directions, little-endian:
//   0  u32 fn      function word: flags (bytes 0-1), mf (byte 2), sub-type (byte 3)
//   4  u32 length  payload bytes after the header (TotalLength in replies)
//   8  u64 id      request id; 0 only in unsolicited server messages
// A reply without payload carries its answer in fn, read as a signed number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::channel {

inline constexpr size_t kFrameHeaderSize = 16;

// Request types, the mf byte of the function word.
inline constexpr uint8_t kTypeData = 3;
inline constexpr uint8_t kTypeList = 12;
// Plug-in messages; also marks unsolicited server messages.
inline constexpr uint8_t kTypeMessage = 0x80;

// General-form flags: a parameter block follows the request parameter.
inline constexpr uint16_t kFlagParameterBlock = 0x0200;

struct FrameHeader {
  uint32_t fn = 0;
  uint32_t length = 0;
  uint64_t id = 0;
};

// Writes `header` as kFrameHeaderSize wire bytes at `out`.
void EncodeFrameHeader(const FrameHeader& header, uint8_t* out);
// Reads kFrameHeaderSize wire bytes at `in`.
FrameHeader DecodeFrameHeader(const uint8_t* in);

// The bytes of a function word.
struct FunctionWordParts {
  uint16_t flags;    // wire bytes 0 and 1
  uint8_t mf;        // wire byte 2: the request type
  uint8_t sub_type;  // wire byte 3: origin or message kind
};

constexpr FunctionWordParts SplitFunctionWord(uint32_t fn) {
  return {static_cast<uint16_t>(fn), static_cast<uint8_t>(fn >> 16),
          static_cast<uint8_t>(fn >> 24)};
}

constexpr uint32_t MakeFunctionWord(uint16_t flags, uint8_t mf, uint8_t sub_type) {
  return flags | (uint32_t{mf} << 16) | (uint32_t{sub_type} << 24);
}

// The rotated form, for data requests and plug-in messages, from the first
// four bytes of a request record (type, origin, u16 flags): flags, then type,
// then origin.
uint32_t RotatedFunctionWord(const uint8_t* record);

// The general form, for every other request: kFlagParameterBlock when a
// parameter block is sent, mf = the type, sub-type 0.
constexpr uint32_t GeneralFunctionWord(uint8_t type, bool has_parameter_block) {
  return MakeFunctionWord(has_parameter_block ? kFlagParameterBlock : 0, type, 0);
}

}  // namespace tarnwick::channel
