// The body of a post_file_data push: one block of disk data with the disk
// descriptor it belongs to. All integers little-endian; d is the first byte.
//
//   0       d   the pushing peer's copy of the disk descriptor (byte 0 is d)
//   d       8   u64 byte offset of the block in the disk
//   d + 8   4   reserved, zero when sent, not read
//   d + 12  4   u32 length of the data that follows
//   d + 16  len the block's bytes
//
// The body is exactly d + 16 + length bytes; the first d + 16 are the push
// header.
//
// ParsePushBody never reads outside the body. A body of 48 bytes or less, or
// one that does not reach past its push header, is too small. A body whose
// length field disagrees with its size, whose descriptor is too short to hold
// the disk key (d below 44), or whose data is longer than one block is
// incorrect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::peer {

// A body must be longer than this.
inline constexpr size_t kPushBodyMinExclusive = 48;
// The offset, reserved and length fields after the descriptor.
inline constexpr size_t kPushFieldsSize = 16;
// At most one block of data.
inline constexpr uint32_t kPushMaxData = 131072;

enum class PushBodyCheck { kValid, kTooSmall, kIncorrect };

struct PushBody {
  const uint8_t* descriptor;  // d bytes, at the start of the body
  uint8_t descriptor_length;  // d
  uint64_t offset;
  uint32_t length;
  const uint8_t* data;  // `length` bytes
};

// Checks `size` bytes at `body`; fills `*out` when the body is valid.
PushBodyCheck ParsePushBody(const uint8_t* body, size_t size, PushBody* out);

// Writes the push header for a block of `length` bytes at `offset` of the
// disk that `descriptor` names (its first byte is its length) to `out`,
// which has room for that length plus kPushFieldsSize bytes. Returns the
// header's length.
size_t WritePushHeader(const uint8_t* descriptor, uint64_t offset, uint32_t length, uint8_t* out);

}  // namespace tarnwick::peer
